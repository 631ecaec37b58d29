#pragma once
// The core of `norvane-agent start`: runs the agent in the foreground until
// it ends by itself or a signal stops it, and turns the outcome into the
// process's exit status.

#include <cstdio>
#include <functional>
#include <string>

#include "agent/agent.hpp"
#include "agent/config/config.hpp"
#include "norvane-agent-server/unit.hpp"

namespace norvane::server {

// A configuration error: the administrator must mend the file; the service
// is not restarted for it.
inline constexpr int kExitConfig = agent_server::kExitConfig;

struct StartOptions {
  // Where the cause of a failed start or a fatal end is printed.
  std::FILE* err = stderr;
  // Where the one line that says what is being started goes.
  std::FILE* out = stdout;
  // Settings the tests shorten (deadlines, backoff, version check).
  agent::AgentOptions agent;
  // Reports a failure to the error-reporting service (agent::ReportFatal
  // when empty). Not called for configuration errors or cancellations.
  std::function<void(const utils::Error&)> report;
  // Where the running agent answers `norvane-agent status`: empty for
  // $XDG_RUNTIME_DIR/norvane-agent/status.sock, "-" for nowhere.
  std::string status_socket;
};

// Checks the configuration (Validate, then what start needs beyond it),
// prints one line naming the version, the configuration file, the root and
// the log, then Init and Run under graceful shutdown (SIGINT/SIGTERM within
// graceful_shutdown_timeout seconds, a second signal or the time-out exits
// 1, SIGQUIT dumps the stacks and exits 1). A signal during Init (the first
// proxy connection may take up to 90 s) ends it cleanly too. Returns 0 after
// a clean shutdown, kExitConfig (78) for a configuration error, and 1 when
// start-up failed otherwise or the agent ended from inside (registration
// refused, no proxy within the first-connection deadline), with the cause
// printed to opts.err, logged and (but for configuration errors) reported.
int RunAgentForeground(agent::Config cfg, StartOptions opts = {});

}  // namespace norvane::server
