#include "norvane-agent-server/start.hpp"

#include <chrono>

#include "utils/graceful_shutdown.hpp"
#include "utils/log/log.hpp"

namespace norvane::server {

namespace lg = utils::log;

int RunAgentForeground(agent::Config cfg, StartOptions opts) {
  int timeout = cfg.graceful_shutdown_timeout > 0 ? cfg.graceful_shutdown_timeout : 15;
  agent::Agent a(std::move(cfg), opts.agent);
  utils::Context root;
  if (auto r = a.Init(root); !r) {
    std::fprintf(opts.err, "norvane-agent: %s\n", r.error().Message().c_str());
    a.Logger.Error("Agent start failed", lg::String("error", r.error().Message()));
    a.FlushLog();
    return 1;
  }
  utils::GracefulShutdown gs;
  gs.ShutdownTimeout = std::chrono::seconds(timeout);
  gs.Shutdown = &a;
  gs.Logger = a.Logger;
  gs.Flush = [&a] { a.FlushLog(); };
  auto r = gs.Run(root);
  if (!r) {
    // A fatal end from inside names its cause; a shutdown that failed is an
    // error too.
    std::fprintf(opts.err, "norvane-agent: %s\n", r.error().Message().c_str());
    a.Logger.Error("Agent stopped", lg::String("error", r.error().Message()));
    a.FlushLog();
    return 1;
  }
  return 0;
}

}  // namespace norvane::server
