#include "norvane-agent-server/start.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include "agent/outbound/error_reporting.hpp"
#include "norvane-agent-server/live_status.hpp"
#include "norvane-agent-server/status_socket.hpp"
#include "utils/graceful_shutdown.hpp"
#include "utils/log/log.hpp"

namespace norvane::server {

namespace lg = utils::log;

namespace {

bool IsConfigError(const utils::Error& e) { return e.As<agent::ConfigValidationError>() != nullptr; }

void PrintError(std::FILE* f, const utils::Error& e) {
  std::fprintf(f, "Error: %s\n", e.Message().c_str());
  std::fflush(f);
}

// SIGINT and SIGTERM cancel a context while the agent starts (before
// GracefulShutdown takes the signals over).
class StartSignals {
 public:
  explicit StartSignals(utils::CancelFunc cancel) : set_(io_, SIGINT, SIGTERM) {
    set_.async_wait([this, cancel = std::move(cancel)](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      signal_ = sig;
      cancel();
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StartSignals() {
    boost::asio::post(io_, [this] { set_.cancel(); });
    thread_.join();
  }
  StartSignals(const StartSignals&) = delete;
  StartSignals& operator=(const StartSignals&) = delete;

  int Signal() const { return signal_.load(); }

 private:
  boost::asio::io_context io_;
  boost::asio::signal_set set_;
  std::thread thread_;
  std::atomic<int> signal_{0};
};

}  // namespace

int RunAgentForeground(agent::Config cfg, StartOptions opts) {
  auto report = opts.report ? opts.report : [](const utils::Error& e) { agent::ReportFatal(e); };
  // A rewrite of the file (--update_config_file) drops the development
  // settings; say so before it happens.
  const bool converts = cfg.convert_config_json_to_toml && cfg.config_loaded_path.ends_with(".json");
  if (cfg.update_config_file || converts) {
    agent::Config preview = cfg;
    if (preview.dns.empty()) preview.dns = "auto";
    if (preview.dns == "auto" && preview.environment != agent::Environment::kProduction) preview.dns = "system";
    if (std::string warning = preview.UnwrittenDevelopmentWarning(); !warning.empty())
      std::fprintf(opts.err, "%s\n", warning.c_str());
  }
  // The configuration is checked in full before anything else starts: the
  // same checks and messages as `service install`.
  if (auto v = cfg.Validate(); !v) {
    PrintError(opts.err, v.error());
    return kExitConfig;
  }
  if (auto c = cfg.CheckStartable(); !c) {
    PrintError(opts.err, c.error());
    return kExitConfig;
  }
  // Signals are taken from here on: the first proxy connection may take
  // its while, and Ctrl-C then must end the agent with a line, not kill it.
  const utils::TimePoint started = utils::Clock::now();
  auto [start_ctx, cancel_start] = utils::Context::WithCancel(utils::Context());
  auto signals = std::make_unique<StartSignals>(cancel_start);
  std::fprintf(opts.out, "norvane-agent %s starting: configuration %s, root %s, log %s\n", cfg.Version().c_str(),
               cfg.config_loaded_path.empty() ? "(none)" : cfg.config_loaded_path.c_str(), cfg.root.c_str(),
               cfg.log_file.c_str());
  std::fflush(opts.out);

  int timeout = cfg.graceful_shutdown_timeout > 0 ? cfg.graceful_shutdown_timeout : 15;
  agent::Agent a(std::move(cfg), opts.agent);
  utils::Result<void> init = a.Init(start_ctx);
  const int signal = signals->Signal();
  signals.reset();  // GracefulShutdown takes the signals over
  if (signal != 0) {
    // Told to stop while still starting: a clean end, with a line saying so.
    a.Logger.Info("Agent start interrupted", lg::Int("signal", signal));
    a.FlushLog();
    std::fprintf(opts.err, "norvane-agent: start interrupted by signal %d\n", signal);
    return 0;
  }
  if (!init) {
    PrintError(opts.err, init.error());
    a.Logger.Error("Agent start failed", lg::String("error", init.error().Message()));
    a.FlushLog();
    if (IsConfigError(init.error())) return kExitConfig;
    if (!init.error().Is(utils::Canceled())) report(init.error());
    return 1;
  }
  // The live status for `norvane-agent status`; the agent runs without it
  // when the socket cannot be made (said in the log).
  auto live = LiveStatus::Attach(a, started);
  std::unique_ptr<StatusServer> status_server;
  if (opts.status_socket != "-") {
    auto path = opts.status_socket.empty() ? StatusSocketPath() : utils::Result<std::string>(opts.status_socket);
    auto server = path ? StatusServer::Start(*path, [live] { return live->Snapshot(); })
                       : utils::Result<std::unique_ptr<StatusServer>>(utils::Fail(path.error()));
    if (server) {
      status_server = std::move(*server);
    } else {
      a.Logger.Warn("Status socket not available", lg::String("error", server.error().Message()));
    }
  }
  utils::GracefulShutdown gs;
  gs.ShutdownTimeout = std::chrono::seconds(timeout);
  gs.Shutdown = &a;
  gs.Logger = a.Logger;
  gs.Flush = [&a] { a.FlushLog(); };
  auto r = gs.Run(utils::Context());
  if (!r) {
    // A fatal end from inside names its cause; a shutdown that failed is an
    // error too.
    PrintError(opts.err, r.error());
    a.Logger.Error("Agent stopped", lg::String("error", r.error().Message()));
    a.FlushLog();
    if (!r.error().Is(utils::Canceled())) report(r.error());
    return 1;
  }
  return 0;
}

}  // namespace norvane::server
