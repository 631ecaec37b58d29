#include "norvane-agent-server/unit.hpp"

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
    bool representable = wd.starts_with('/') && wd.back() != '\\' && wd.back() != ' ';
    for (char ch : wd)
      if (IsControl(static_cast<unsigned char>(ch))) representable = false;
    if (!representable) return Fail(fmt::format("the working directory '{}' cannot be used by a systemd unit", wd));
    for (char ch : wd) {
      if (ch == '%') workdir += '%';
      workdir += ch;
    }
  }

  std::string exec;
  for (const auto& arg : spec.exec) {
    if (!exec.empty()) exec += ' ';
    exec += QuoteExecArg(arg);
  }
  const int graceful = spec.graceful_shutdown_seconds > 0 ? spec.graceful_shutdown_seconds : 15;

  std::string unit;
  unit += "[Unit]\n";
  unit += fmt::format("Description={}\n", spec.description);
  unit += "\n[Service]\n";
  unit += "Type=simple\n";
  if (!workdir.empty()) unit += fmt::format("WorkingDirectory={}\n", workdir);
  unit += fmt::format("ExecStart={}\n", exec);
  unit += "Restart=always\n";
  unit += "RestartSec=5\n";
  unit += fmt::format("TimeoutStopSec={}\n", graceful + kStopTimeoutMarginSeconds);
  unit += "\n[Install]\n";
  unit += "WantedBy=default.target\n";
  return unit;
}

}  // namespace norvane::agent_server
