#include "utils/graceful_shutdown.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/stacktrace.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "utils/log/value.hpp"

namespace norvane::utils {

namespace {

// One thread's stack is captured inside a signal handler sent to that
// thread: safe_dump_to only stores return addresses (async-signal-safe); the
// names are resolved afterwards by the dumping thread.
constexpr std::size_t kMaxFrames = 128;
struct Capture {
  std::atomic<int> done{0};
  void* frames[kMaxFrames];
  std::size_t bytes = 0;
};
std::atomic<Capture*> g_capture{nullptr};

void CaptureHandler(int) {
  Capture* c = g_capture.load();
  if (!c) return;
  c->bytes = boost::stacktrace::safe_dump_to(1, c->frames, sizeof(c->frames));
  c->done.store(1);
}

std::vector<long> ThreadIDs() {
  std::vector<long> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ids.push_back(std::strtol(e->d_name, nullptr, 10));
    }
    ::closedir(d);
  }
  return ids;
}

std::string ThreadName(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::string AllThreadStacks(std::size_t max_bytes) {
  static std::mutex mu;  // one dump at a time: the capture slot is shared
  std::lock_guard lock(mu);
  const int sig = SIGRTMIN + 3;
  struct sigaction sa {}, old {};
  sa.sa_handler = CaptureHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, &old);

  std::string out;
  const long self = ::syscall(SYS_gettid);
  for (long tid : ThreadIDs()) {
    if (out.size() >= max_bytes) break;
    std::string text;
    if (tid == self) {
      text = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    } else {
      Capture c;
      g_capture.store(&c);
      if (::syscall(SYS_tgkill, ::getpid(), tid, sig) == 0) {
        // A thread blocked in the kernel still runs the handler at once; one
        // that has the signal masked never does, so the wait is bounded.
        for (int i = 0; i < 200 && !c.done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      g_capture.store(nullptr);
      if (c.done.load()) {
        text = boost::stacktrace::to_string(boost::stacktrace::stacktrace::from_dump(c.frames, c.bytes));
      } else {
        text = "(stack not available)\n";
      }
    }
    out += "thread " + std::to_string(tid) + " [" + ThreadName(tid) + "]:\n" + text + "\n";
  }
  ::sigaction(sig, &old, nullptr);
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

namespace {

// What Run waits for, delivered by the component's task, the shutdown task
// and the signal thread.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<void>> run_result;
  std::optional<Result<void>> shutdown_result;
  std::deque<int> stop_signals;  // SIGINT, SIGTERM
  bool quit = false;

  template <typename F>
  void Update(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "signal";
  }
}

}  // namespace

Result<void> GracefulShutdown::Run(const Context& ctx) {
  auto exit_process = [this](int status) {
    if (Flush) Flush();
    if (Exit) {
      Exit(status);
    } else {
      std::fflush(nullptr);
      std::_Exit(status);
    }
  };

  // Named members, not a structured binding: clang 14 cannot capture those.
  auto run_pair = Context::WithCancel(ctx);
  auto& run_ctx = run_pair.first;
  auto& cancel_run = run_pair.second;
  auto ev = std::make_shared<Events>();

  // Signals are taken by a private event loop so that they are seen however
  // busy the component's own threads are.
  boost::asio::io_context sig_io;
  boost::asio::signal_set stop_set(sig_io, SIGINT, SIGTERM);
  boost::asio::signal_set quit_set(sig_io, SIGQUIT);
  std::function<void(const boost::system::error_code&, int)> on_stop = [&](const boost::system::error_code& ec,
                                                                            int sig) {
    if (ec) return;
    ev->Update([&] { ev->stop_signals.push_back(sig); });
    stop_set.async_wait(on_stop);
  };
  stop_set.async_wait(on_stop);
  quit_set.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) ev->Update([&] { ev->quit = true; });
  });
  std::thread sig_thread([&sig_io] { sig_io.run(); });

  utils::Runner* runner = Shutdown ? static_cast<utils::Runner*>(Shutdown) : Run_;
  std::thread run_thread([runner, ev, c = run_ctx] {
    Result<void> r = runner ? runner->Run(c) : Result<void>{};
    ev->Update([&] { ev->run_result = std::move(r); });
  });
  std::thread shutdown_thread;

  auto finish = [&](Result<void> r) {
    cancel_run();
    boost::asio::post(sig_io, [&] {
      stop_set.cancel();
      quit_set.cancel();
    });
    sig_io.stop();
    sig_thread.join();
    // The component's run and shutdown were told to end; after a shutdown its
    // run result is not awaited, but its thread must not outlive the record.
    if (run_thread.joinable()) run_thread.join();
    if (shutdown_thread.joinable()) shutdown_thread.join();
    return r;
  };

  auto ctx_done = std::make_shared<std::atomic<bool>>(false);
  auto reg = ctx.OnDone([ev, ctx_done] { ev->Update([&] { ctx_done->store(true); }); });

  int first_signal = 0;
  {
    std::unique_lock lock(ev->mu);
    ev->cv.wait(lock, [&] { return ev->run_result || ev->quit || !ev->stop_signals.empty() || ctx_done->load(); });
    if (ev->quit) {
      lock.unlock();
      std::string stacks = AllThreadStacks(1 << 20);
      Logger.Debug("Received signal", log::String("signal", SignalName(SIGQUIT)), log::String("stacks", stacks));
      exit_process(1);
      return finish(Fail("quit signal"));  // reached only when Exit returns (tests)
    }
    if (!ev->stop_signals.empty()) {
      first_signal = ev->stop_signals.front();
      ev->stop_signals.pop_front();
    } else if (ev->run_result) {
      auto r = std::move(*ev->run_result);
      lock.unlock();
      return finish(std::move(r));
    } else {
      lock.unlock();
      return finish(std::unexpected(run_ctx.Err() ? run_ctx.Err() : ctx.Err()));
    }
  }

  Logger.Debug("Starting Shutdown", log::Int("signal", first_signal));
  cancel_run();
  auto limit_pair = Context::WithTimeout(Context(), ShutdownTimeout);
  auto& limit_ctx = limit_pair.first;
  auto& cancel_limit = limit_pair.second;
  bool await_shutdown = Shutdown != nullptr;
  if (await_shutdown) {
    shutdown_thread = std::thread([this, ev, c = limit_ctx] {
      Result<void> r = Shutdown->Shutdown(c);
      ev->Update([&] { ev->shutdown_result = std::move(r); });
    });
  }
  auto limit_reg = limit_ctx.OnDone([ev] { ev->Update([] {}); });

  Result<void> result;
  {
    std::unique_lock lock(ev->mu);
    for (;;) {
      auto& awaited = await_shutdown ? ev->shutdown_result : ev->run_result;
      ev->cv.wait_for(lock, Turn,
                      [&] { return awaited.has_value() || limit_ctx.Done() || !ev->stop_signals.empty(); });
      if (awaited) {
        result = std::move(*awaited);
        break;
      }
      if (limit_ctx.Done()) {
        lock.unlock();
        Logger.Warn("Timeout waiting for program exit or signal, force exiting!", log::Err("err", limit_ctx.Err()));
        exit_process(1);
        cancel_limit();
        return finish(std::unexpected(limit_ctx.Err()));
      }
      if (!ev->stop_signals.empty()) {
        int sig = ev->stop_signals.front();
        ev->stop_signals.pop_front();
        lock.unlock();
        Logger.Warn("Received signal during Shutdown", log::Int("signal", sig));
        exit_process(1);
        cancel_limit();
        return finish(Fail("second signal during shutdown"));
      }
    }
  }
  if (await_shutdown) {
    // The component's run ends too, within what is left of the limit: the
    // process must not linger after its shutdown was reported.
    std::unique_lock lock(ev->mu);
    ev->cv.wait(lock, [&] { return ev->run_result.has_value() || limit_ctx.Done(); });
    if (!ev->run_result) {
      lock.unlock();
      Logger.Warn("Timeout waiting for program exit or signal, force exiting!", log::Err("err", limit_ctx.Err()));
      exit_process(1);
      cancel_limit();
      return finish(std::unexpected(limit_ctx.Err()));
    }
  }
  cancel_limit();
  if (!result) {
    Logger.Error("Shutdown error", log::String("err", result.error().Message()));
  } else {
    Logger.Debug("Shutdown completed");
  }
  return finish(std::move(result));
}

}  // namespace norvane::utils
