/*
 * Turns a service description into the text of a systemd unit and gets the command line back out
 * of such text. RenderUnit passes each word of the command through QuoteExecArg, ParseUnit undoes
 * the same escapes, and StoredArg then looks up one flag's value among the words read. Nothing is
 * kept between calls. Writer and reader form a pair: a new escape in QuoteExecArg needs its
 * decoding in ParseUnit, or a stored value comes back changed.
 */
#include "norvane-agent-server/unit.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fmt/format.h>

namespace norvane::agent_server {

namespace {

using utils::Fail;
using utils::Result;

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string QuoteExecArg(std::string_view arg) {
  std::string out = "\"";
  for (char ch : arg) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Bytes from 0x80 up are not control characters here, so UTF-8 text passes through
        // unchanged. The escape has two hex digits (0x07 becomes \x07) because ParseUnit reads
        // exactly two.
        if (IsControl(c))
          out += fmt::format("\\x{:02x}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

Result<std::string> RenderUnit(const UnitSpec& spec) {
  if (spec.exec.empty() || !spec.exec.front().starts_with('/'))
    return Fail(fmt::format("the service program path must be absolute: '{}'",
                            spec.exec.empty() ? std::string() : spec.exec.front()));
  std::string workdir;
  if (!spec.working_directory.empty()) {
    // WorkingDirectory= takes the rest of the line as it is (only specifiers
    // are expanded): no quoting exists for it, so what it cannot hold is refused.
    const std::string& wd = spec.working_directory;
    // A backslash at the end would join the next line of the unit to this one, and a trailing
    // space would be stripped. back() is valid because the empty case was left out above.
    bool representable = wd.starts_with('/') && wd.back() != '\\' && wd.back() != ' ';
    for (char ch : wd)
      if (IsControl(static_cast<unsigned char>(ch))) representable = false;
    if (!representable) return Fail(fmt::format("the working directory '{}' cannot be used by a systemd unit", wd));
    for (char ch : wd) {
      // /srv/50% is written as /srv/50%%, which systemd reads as a plain percent sign.
      if (ch == '%') workdir += '%';
      workdir += ch;
    }
  }

  std::string exec;
  for (const auto& arg : spec.exec) {
    // Quoting gives at least the two quotes, so exec is empty only before the first word, even
    // when an argument is an empty string.
    if (!exec.empty()) exec += ' ';
    exec += QuoteExecArg(arg);
  }
  // 64-bit: a huge graceful_shutdown_timeout must not wrap to a negative
  // or tiny stop time; beyond a year is as good as waiting for ever.
  const std::int64_t graceful = spec.graceful_shutdown_seconds > 0 ? spec.graceful_shutdown_seconds : 15;
  // A setting of 15 gives 15 + 10 = 25 seconds; zero or less also counts as 15.
  const std::int64_t stop_seconds = std::min<std::int64_t>(graceful + kStopTimeoutMarginSeconds, kMaxStopSeconds);

  std::string unit;
  unit += "[Unit]\n";
  unit += fmt::format("Description={}\n", spec.description);
  unit += "\n[Service]\n";
  unit += "Type=simple\n";
  if (!workdir.empty()) unit += fmt::format("WorkingDirectory={}\n", workdir);
  unit += fmt::format("ExecStart={}\n", exec);
  unit += "Restart=always\n";
  unit += "RestartSec=5\n";
  // A configuration error (exit status 78) stays one until the administrator
  // mends the file: restarting every 5 s would only fill the log.
  unit += fmt::format("RestartPreventExitStatus={}\n", kExitConfig);
  unit += fmt::format("TimeoutStopSec={}\n", stop_seconds);
  // The agent writes its configuration copies (the key) and the compliance
  // log (customer access entries): nothing it creates is for other users.
  unit += "UMask=0077\n";
  unit += "NoNewPrivileges=yes\n";
  unit += "\n[Install]\n";
  unit += "WantedBy=default.target\n";
  return unit;
}

// Goes line by line and skips settings it does not read, so description and
// graceful_shutdown_seconds keep their defaults in the result.
Result<UnitSpec> ParseUnit(std::string_view text) {
  UnitSpec spec;
  bool have_exec = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // At a last line without a newline this steps past the end of the text, which ends the loop.
    pos = end + 1;
    if (line.starts_with("WorkingDirectory=")) {
      std::string wd;
      std::string_view v = line.substr(17);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 1 < v.size() && v[i + 1] == '%') ++i;
        wd += v[i];
      }
      spec.working_directory = wd;
      continue;
    }
    if (!line.starts_with("ExecStart=")) continue;
    std::string_view v = line.substr(10);
    std::size_t i = 0;
    while (i < v.size()) {
      if (v[i] == ' ') {
        ++i;
        continue;
      }
      if (v[i] != '"') return Fail("the service unit's ExecStart= is not one norvane-agent wrote");
      std::string word;
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if ((c == '%' || c == '$') && i < v.size() && v[i] == c) {
          ++i;
        } else if (c == '\\' && i < v.size()) {
          char e = v[i++];
          if (e == 'n') {
            c = '\n';
          } else if (e == 't') {
            c = '\t';
          } else if (e == 'x' && i + 2 <= v.size()) {
            unsigned x = 0;
            auto [end_hex, ec] = std::from_chars(v.data() + i, v.data() + i + 2, x, 16);
            // from_chars stops at the first character that is no hex digit, so the end check
            // refuses a \x followed by fewer than two digits.
            if (ec != std::errc{} || end_hex != v.data() + i + 2)
              return Fail("the service unit's ExecStart= is not one norvane-agent wrote");
            c = static_cast<char>(x);
            i += 2;
          } else {
            c = e;
          }
        }
        word += c;
      }
      if (!closed) return Fail("the service unit's ExecStart= is not one norvane-agent wrote");
      spec.exec.push_back(std::move(word));
    }
    have_exec = !spec.exec.empty();
  }
  if (!have_exec) return Fail("the service unit has no ExecStart= line");
  return spec;
}

std::string StoredArg(const std::vector<std::string>& exec, std::string_view name) {
  // Stopping one short of the end keeps exec[i + 1] in range, also for an empty list: a name in
  // last place has no value. The first match wins.
  for (std::size_t i = 0; i + 1 < exec.size(); ++i)
    if (exec[i] == name) return exec[i + 1];
  return "";
}

}  // namespace norvane::agent_server
