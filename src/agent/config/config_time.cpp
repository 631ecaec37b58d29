#include "agent/config/config_time.hpp"

#include <fmt/format.h>

namespace norvane::agent {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The clock counts nanoseconds in 64 bits, which covers the years 1678 to
// 2261; a time outside them cannot be held and is refused rather than
// wrapped around.
bool YearInRange(std::string_view s) {
  if (s.size() < 4) return true;  // the parser reports the format problem
  int year = 0;
  for (int i = 0; i < 4; ++i) {
    char c = s[static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return true;
    year = year * 10 + (c - '0');
  }
  return year >= 1678 && year <= 2261;
}

// The zero time in any spelling of a zero offset ("Z", "+00:00", fractions
// of zero).
bool IsZeroTimeText(std::string_view s) {
  if (!s.starts_with("0001-01-01T00:00:00")) return false;
  s.remove_prefix(19);
  if (s.starts_with('.')) {
    s.remove_prefix(1);
    while (s.starts_with('0')) s.remove_prefix(1);
  }
  return s == "Z" || s == "z" || s == "+00:00" || s == "-00:00";
}

}  // namespace

boost::json::value Timestamp::ToJSON() const {
  if (!time) return boost::json::value(kZeroTime);
  return boost::json::value(utils::FormatRFC3339Nano(*time));
}

utils::Result<Timestamp> Timestamp::FromJSON(const boost::json::value& v) {
  if (v.is_null()) return Timestamp{};
  if (!v.is_string())
    return utils::Fail("Time.UnmarshalJSON: input is not a JSON string");
  std::string_view s = v.get_string();
  if (IsZeroTimeText(s)) return Timestamp{};
  if (!YearInRange(s)) return utils::Fail(fmt::format("parsing time \"{}\": year outside of range 1678-2261", s));
  auto t = utils::ParseRFC3339(s);
  if (!t) return utils::Fail(t.error());
  return Timestamp{*t};
}

}  // namespace norvane::agent
