#pragma once
// The core of `norvane-agent start`: runs the agent in the foreground until
// it ends by itself or a signal stops it, and turns the outcome into the
// process's exit status.

#include <cstdio>

#include "agent/agent.hpp"
#include "agent/config.hpp"

namespace norvane::server {

struct StartOptions {
  // Where the cause of a failed start or a fatal end is printed.
  std::FILE* err = stderr;
  // Settings the tests shorten (deadlines, backoff, version check).
  agent::AgentOptions agent;
};

// Init, then Run under graceful shutdown (SIGINT/SIGTERM within
// graceful_shutdown_timeout seconds, a second signal or the time-out exits 1,
// SIGQUIT dumps the stacks and exits 1). Returns 0 after a clean shutdown and
// 1 when start-up failed or the agent ended from inside (registration
// refused, no proxy within the first-connection deadline), with the cause
// printed to opts.err and logged.
int RunAgentForeground(agent::Config cfg, StartOptions opts = {});

}  // namespace norvane::server
