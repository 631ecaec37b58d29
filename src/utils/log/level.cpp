/*
 * Converts between integer log levels and their text, such as 2 and INFO+2. LevelName measures the
 * distance from a named level, and ParseLevel reverses this by splitting the text at its first
 * sign and adding the offset to the named base.
 */
#include "utils/log/level.hpp"

#include <cctype>
#include <charconv>
#include <fmt/format.h>

namespace norvane::utils::log {

std::string LevelName(int level) {
  auto named = [](const char* base, int distance) {
    if (distance == 0) return std::string(base);
    // The + flag writes the sign for positive distances too; ParseLevel relies on it to find where
    // the name ends.
    return fmt::format("{}{:+d}", base, distance);
  };
  // Has no lower bound, so the distance can be negative: -5 gives DEBUG-1, while -2 gives DEBUG+2.
  if (level < LevelInfo) return named("DEBUG", level - LevelDebug);
  if (level < LevelWarn) return named("INFO", level - LevelInfo);
  if (level < LevelError) return named("WARN", level - LevelWarn);
  return named("ERROR", level - LevelError);
}

Result<Level> ParseLevel(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("slog: level string \"{}\": {}", text, why));
  };
  std::string_view name = text;
  int offset = 0;
  if (auto i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    std::string_view num = text.substr(i);
    // Like strconv.Atoi: an optional sign and at least one decimal digit.
    std::string_view digits = num.substr(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    // from_chars accepts a minus of its own, so the isdigit test is what rejects INFO+-2. The
    // empty test must come before front().
    bool ok = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
              std::isdigit(static_cast<unsigned char>(digits.front()));
    if (!ok) {
      const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return fail(fmt::format("strconv.Atoi: parsing \"{}\": {}", num, why));
    }
    if (num.front() == '-') offset = -offset;
  }
  std::string upper(name);
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int base;
  if (upper == "DEBUG") base = LevelDebug;
  else if (upper == "INFO") base = LevelInfo;
  else if (upper == "WARN") base = LevelWarn;
  else if (upper == "ERROR") base = LevelError;
  else return fail("unknown name");
  return static_cast<Level>(base + offset);
}

}  // namespace norvane::utils::log
