#pragma once
// The systemd unit that runs the agent as a per-user service.
//
// Everything that goes into ExecStart= or WorkingDirectory= comes from the
// administrator (program path, flag values), so it is escaped for systemd's
// own syntax: a space, quote, backslash, "%" or "$" in a path or a value must
// reach the program as typed and never change how systemd reads the line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace norvane::agent_server {

inline constexpr std::string_view kServiceName = "norvane-agent";
inline constexpr std::string_view kServiceDescription = "Norvane Agent v2";
// Extra time systemd grants the agent beyond its own graceful shutdown before
// it kills the process.
inline constexpr int kStopTimeoutMarginSeconds = 10;
// The longest stop time written; a longer graceful shutdown is cut to it.
inline constexpr std::int64_t kMaxStopSeconds = 365LL * 24 * 3600;
// The exit status of a configuration error (EX_CONFIG): the unit does not
// restart the agent after it.
inline constexpr int kExitConfig = 78;

struct UnitSpec {
  std::string description{kServiceDescription};
  // The absolute program path followed by its arguments.
  std::vector<std::string> exec;
  // Where relative paths among the arguments were typed; empty: systemd's default.
  std::string working_directory;
  int graceful_shutdown_seconds = 15;
};

// One ExecStart= word: double-quoted, with backslash and quote escaped, control
// characters as C escapes, "%" doubled (specifiers) and "$" doubled
// (environment substitution).
std::string QuoteExecArg(std::string_view arg);

// The unit file's text. Fails when the program path is not absolute or the
// working directory cannot be written as a unit setting.
utils::Result<std::string> RenderUnit(const UnitSpec& spec);

// Reads back the program, its arguments and the working directory from a
// unit RenderUnit wrote (the stored command line names the configuration and
// the log file). Fails on a unit without an ExecStart= line of that form.
utils::Result<UnitSpec> ParseUnit(std::string_view text);

// The value stored after name ("--log_file") in exec, "" when absent.
std::string StoredArg(const std::vector<std::string>& exec, std::string_view name);

}  // namespace norvane::agent_server
