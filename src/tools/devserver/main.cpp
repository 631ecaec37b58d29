// devserver --listen 127.0.0.1:PORT [--threads N] [--log-level LEVEL]
//           [--concurrent-jobs N] [--max-jobs-queued N] [--max-completed-jobs N]
//           [--files-root DIR [--files-follow-links]]
//           [--config AGENT_CONFIG [--root DIR] [--trusted-proxy ADDR]...]
//
// Serves the shared router (job routes with the ping job) over plain TCP.
// With --files-root the file jobs (list, metadata, mkdir, delete, rmdir_r,
// move_file, copy_file) are served too, on the server type "local_filesystem"
// rooted at DIR (`root` of `src` below it), without any access token: for
// local development only.
// With --config, the agent-client mode (agent_mode.hpp): file and transfer
// jobs on "norvane_agent" with session tokens, and /downloads, /uploads.
// Logs JSON lines to standard output. SIGINT or SIGTERM shuts it down
// gracefully (requests in flight get up to 15 s); a second signal exits at once.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent_mode.hpp"
#include "file-operations/clients/filesystem/filesystem.hpp"
#include "file-operations/jobs.hpp"
#include "http/server.hpp"
#include "http/tcp.hpp"
#include "norvane-rpc/server.hpp"
#include "utils/log/log.hpp"

namespace asio = boost::asio;
namespace http = norvane::http;
namespace rpc = norvane::rpc;
namespace files = norvane::files;
namespace lg = norvane::utils::log;
namespace utils = norvane::utils;

namespace {

// Zero in the number fields means the option was not given. Positive() refuses a typed 0, so the
// two cases cannot be confused.
struct Options {
  std::string listen = "127.0.0.1:8091";
  int threads = 0;
  std::string log_level = "info";
  int concurrent_jobs = 0;  // 0: the processor's default
  int max_jobs_queued = 0;
  int max_completed_jobs = 0;
  std::string files_root;  // empty: no file jobs
  bool files_follow_links = false;
  norvane::devserver::AgentModeOptions agent;  // config_path empty: not in agent mode
};

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: devserver [--listen HOST:PORT] [--threads N] [--log-level debug|info|warn|error]\n"
               "                 [--concurrent-jobs N] [--max-jobs-queued N] [--max-completed-jobs N]\n"
               "  --listen           address to serve on (default 127.0.0.1:8091; port 0 picks one)\n"
               "  --threads          network threads (default: logical CPUs)\n"
               "  --log-level        lowest level written to standard output (default info)\n"
               "  --concurrent-jobs  jobs run at once (default: 4 per logical CPU)\n"
               "  --max-jobs-queued  jobs waiting to run before submits are refused (default: 4 per running slot)\n"
               "  --max-completed-jobs  finished jobs kept for reading (default 100)\n"
               "  --files-root       serve the file jobs on server type local_filesystem below DIR (no access check)\n"
               "  --files-follow-links  listings resolve symbolic links\n"
               "  --config           agent configuration (JSON or TOML): serve as the agent client with transfers\n"
               "  --root             the agent's root directory (overrides the configuration's)\n"
               "  --trusted-proxy    address whose X-Real-IP is believed (repeatable; default loopback)\n");
}

// Accepts a whole decimal number from 1 up to the int limit. from_chars stops at the first
// character it cannot use, so for "12x" p points at the x and the end check refuses it; an empty
// string or an overflowing number comes back as an error in ec.
bool Positive(const std::string& v, int& out) {
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size() && out >= 1;
}

// Returns false on the first argument that does not fit, and main then prints the usage. Options
// that take a value are matched by prefix so that "--threads 8" and "--threads=8" reach the same
// branch; a switch without a value is compared whole.
bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the value from behind the first '=' or else from the next argument, advancing i so
    // that the loop does not read that argument as an option. "--config=a=b" gives "a=b"; an
    // option that needs a value but comes last gives false.
    auto value = [&](std::string& out) {
      if (auto eq = a.find('='); eq != std::string::npos) {
        out = a.substr(eq + 1);
        return true;
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      Usage(stdout);
      std::exit(0);
    } else if (a.rfind("--listen", 0) == 0) {
      if (!value(o.listen)) return false;
    } else if (a.rfind("--threads", 0) == 0) {
      if (!value(v) || !Positive(v, o.threads)) return false;
    } else if (a.rfind("--concurrent-jobs", 0) == 0) {
      if (!value(v) || !Positive(v, o.concurrent_jobs)) return false;
    } else if (a.rfind("--max-jobs-queued", 0) == 0) {
      if (!value(v) || !Positive(v, o.max_jobs_queued)) return false;
    } else if (a.rfind("--max-completed-jobs", 0) == 0) {
      if (!value(v) || !Positive(v, o.max_completed_jobs)) return false;
    } else if (a == "--files-follow-links") {
      o.files_follow_links = true;
    } else if (a.rfind("--files-root", 0) == 0) {
      if (!value(o.files_root) || o.files_root.empty()) return false;
    } else if (a.rfind("--config", 0) == 0) {
      if (!value(o.agent.config_path) || o.agent.config_path.empty()) return false;
    } else if (a.rfind("--root", 0) == 0) {
      if (!value(o.agent.root)) return false;
    } else if (a.rfind("--trusted-proxy", 0) == 0) {
      if (!value(v)) return false;
      o.agent.trusted_proxies.push_back(v);
    } else if (a.rfind("--log-level", 0) == 0) {
      if (!value(o.log_level)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!ParseArgs(argc, argv, opts)) {
    Usage(stderr);
    // Exit code 2 marks a bad command line, 1 a failure while starting up.
    return 2;
  }
  auto level = lg::ParseLevel(opts.log_level);
  if (!level) {
    std::fprintf(stderr, "devserver: %s\n", level.error().Message().c_str());
    return 2;
  }
  lg::Logger logger(std::make_shared<lg::RequestIDHandler>(std::make_shared<lg::JSONHandler>(lg::StdoutWriter(), *level)));
  lg::SetDefault(logger);

  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one thread.
  int threads = opts.threads > 0 ? opts.threads : std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(threads);

  // Bound before the endpoints are set up below, because with port 0 the real port is known only
  // once the socket is listening.
  auto listener = http::TcpListener::Listen(io.get_executor(), opts.listen);
  if (!listener) {
    logger.Error("Failed to listen", lg::String("address", opts.listen), lg::Err("error", listener.error()));
    return 1;
  }

  // The job processor with the ping job; answers take their base URLs from
  // the request headers (as the agent's do), else the listening address.
  rpc::JobProcessor processor;
  processor.Logger = logger;
  processor.ConcurrentJobs = opts.concurrent_jobs;
  processor.MaxJobsQueued = opts.max_jobs_queued;
  processor.MaxCompletedJobs = opts.max_completed_jobs;
  auto endpoints = std::make_shared<rpc::Endpoints>(rpc::Endpoints::Initialized());
  (void)endpoints->MutableInternal().Set("http://" + (*listener)->Address());
  // Works on a copy of the shared endpoints, so the headers of one request cannot change the base
  // URLs in another's answer. Without a request the copy keeps the listening address set above.
  processor.OnRequestFulfillJob = [endpoints](const rpc::JobPtr& job, const rpc::HTTPRequestInfo* req)
      -> rpc::Result<rpc::JobResponse> {
    rpc::Endpoints e = *endpoints;
    if (req) {
      if (auto r = e.UnmarshalHeaders([req](std::string_view n) { return req->Header(n); }); !r)
        return utils::Fail(r.error());
    }
    return rpc::FulfillWithEndpoints(job, e);
  };
  std::vector<rpc::JobDefPtr> defs{std::make_shared<rpc::PingJob>()};
  if (!opts.files_root.empty()) {
    files::FileClients registry({std::make_shared<files::filesystem::Builder>(
        "local_filesystem", files::filesystem::Config{opts.files_root, opts.files_follow_links, ""})});
    defs = files::InitWithFileClients(registry, std::move(defs), files::DefaultJobs());
  }
  rpc::Server jobs;
  // Declared at main's scope so that what the agent's routes and jobs use lives on until the
  // network threads and the dispatcher have been joined.
  std::shared_ptr<const void> agent_keep;
  auto [agent_ctx, stop_agent] = utils::Context::WithCancel({});
  if (!opts.agent.config_path.empty()) {
    auto surface = norvane::devserver::SetUpAgentMode(opts.agent, logger, agent_ctx);
    if (!surface) {
      logger.Error("Failed to set up the agent client mode", lg::Err("error", surface.error()));
      return 1;
    }
    // This replaces the list rather than adding to it: with --config, the ping and --files-root
    // definitions gathered above give way to the surface's jobs.
    defs = std::move(surface->jobs);
    // Set before jobs.Init, so that the job routes and the transfer routes end up on one router
    // and are served by one server.
    jobs.router = surface->router;
    agent_keep = surface->keep;
  }
  if (auto r = processor.Init(std::move(defs)); !r) {
    logger.Error("Failed to start the job processor", lg::Err("error", r.error()));
    return 1;
  }
  jobs.endpoints = endpoints;
  if (auto r = jobs.Init(processor); !r) {
    logger.Error("Failed to set up the job routes", lg::Err("error", r.error()));
    return 1;
  }

  http::ServerOptions sopts;
  sopts.logger = logger;
  http::Server server(io.get_executor(), *jobs.router, sopts);

  auto [run_ctx, stop_jobs] = utils::Context::WithCancel({});
  // Jobs are dispatched on a thread of their own, so Run does not occupy a network thread. It
  // starts only after the last early return, since destroying a thread that was not joined would
  // terminate the program.
  std::thread dispatcher([&processor, ctx = run_ctx] { processor.Run(ctx); });

  asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await server.Serve(*listener); }, asio::detached);

  // First signal: graceful shutdown; second: exit at once.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  int signals_seen = 0;
  // A std::function instead of a plain lambda, because the handler has to name itself to wait for
  // the next signal. It and what it captures by reference are main's locals, which outlive the
  // network threads.
  std::function<void(boost::system::error_code, int)> on_signal = [&](boost::system::error_code ec, int sig) {
    // A cancelled wait also calls the handler, with an error; without this return,
    // signals.cancel() below would count as a second signal.
    if (ec) return;
    if (++signals_seen > 1) {
      logger.Warn("Second signal, exiting now", lg::Int("signal", sig));
      // _Exit skips destructors and exit handlers, so a job or request that hangs cannot hold up
      // the exit.
      std::_Exit(1);
    }
    logger.Info("Shutting down", lg::Int("signal", sig));
    // Waiting again before the shutdown starts is what lets a second signal through during the 15
    // seconds of grace.
    signals.async_wait(on_signal);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Shutdown runs as a coroutine so that this thread can go on serving the requests it
          // waits for. If it fails or runs out of time the error is logged and the stop continues
          // all the same.
          auto [ctx, cancel] = utils::Context::WithTimeout({}, std::chrono::seconds(15));
          auto r = co_await server.Shutdown(ctx);
          if (!r) logger.Error("HTTP server shutdown", lg::Err("error", r.error()));
          stop_jobs();
          signals.cancel();
          // Makes run() return on main's thread and on the pool's, even if handlers are still
          // pending.
          io.stop();
        },
        asio::detached);
  };
  signals.async_wait(on_signal);

  logger.Info("Listening", lg::String("address", (*listener)->Address()), lg::Int("threads", threads));
  std::vector<std::thread> pool;
  // Counts from 1 because main's own thread is the remaining one: with --threads 4, three are
  // started here and the fourth is the run() below.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  stop_jobs();
  // Joined after stop_jobs, whose cancelled context tells Run to end, and before stop_agent, so
  // the agent's context stays valid while the dispatcher is still running.
  dispatcher.join();
  stop_agent();
  logger.Info("Stopped");
  return 0;
}
