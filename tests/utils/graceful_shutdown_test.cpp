#include "utils/graceful_shutdown.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "utils/log/log.hpp"

namespace norvane::utils {
namespace {

namespace lg = log;

// A one-shot event a test thread can wait for.
class Event {
 public:
  void Set() {
    std::lock_guard l(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard l(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Run serves until its context ends (or returns its own result when
// told to); Shutdown waits for `release` unless it is already set.
class Component final : public ShutdownRunner {
 public:
  Result<void> own_result;
  bool end_by_itself = false;
  // Run goes on after its context ended, until released.
  bool linger = false;
  Result<void> shutdown_result;
  Event running, shutdown_started, release, run_ended;

  Result<void> Run(const Context& ctx) override {
    running.Set();
    if (end_by_itself) return own_result;
    ctx.Wait();
    if (linger) release.Wait();
    run_ended.Set();
    return std::unexpected(ctx.Err());
  }
  Result<void> Shutdown(const Context&) override {
    shutdown_started.Set();
    release.Wait();
    return shutdown_result;
  }
};

struct Harness {
  Component comp;
  std::shared_ptr<lg::SafeBuffer> buf = std::make_shared<lg::SafeBuffer>();
  GracefulShutdown gs;
  std::vector<int> exits;
  int flushes_before_exit = 0;
  int flushes = 0;
  std::mutex mu;

  Harness() {
    gs.Shutdown = &comp;
    gs.Logger = lg::Logger(std::make_shared<lg::JSONHandler>(buf, lg::LevelDebug));
    gs.Turn = std::chrono::milliseconds(20);
    gs.Flush = [this] {
      std::lock_guard l(mu);
      ++flushes;
    };
    gs.Exit = [this](int status) {
      std::lock_guard l(mu);
      flushes_before_exit = flushes;
      exits.push_back(status);
      comp.release.Set();  // lets the stuck shutdown end so the test can finish
    };
  }
  std::future<Result<void>> Start() {
    auto f = std::async(std::launch::async, [this] { return gs.Run(Context()); });
    comp.running.Wait();
    return f;
  }
  std::string Log() const { return buf->String(); }
};

TEST(GracefulShutdown, ComponentEndingByItselfReturnsItsResultWithoutShutdown) {
  Harness h;
  h.comp.end_by_itself = true;
  h.comp.own_result = Fail("serving stopped");
  auto r = h.Start().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "serving stopped");
  EXPECT_FALSE(h.comp.shutdown_started.IsSet());
  EXPECT_TRUE(h.exits.empty());
}

TEST(GracefulShutdown, TerminationShutsDownAndReturnsTheShutdownResult) {
  for (int sig : {SIGTERM, SIGINT}) {
    for (bool fail : {false, true}) {
      Harness h;
      h.comp.release.Set();
      if (fail) h.comp.shutdown_result = Fail("listener close failed");
      auto f = h.Start();
      ::kill(::getpid(), sig);
      auto r = f.get();
      EXPECT_TRUE(h.comp.run_ended.IsSet()) << "the run context is cancelled";
      EXPECT_TRUE(h.exits.empty());
      EXPECT_NE(h.Log().find("\"msg\":\"Starting Shutdown\",\"signal\":" + std::to_string(sig)), std::string::npos)
          << h.Log();
      if (fail) {
        ASSERT_FALSE(r);
        EXPECT_NE(h.Log().find("\"level\":\"ERROR\",\"msg\":\"Shutdown error\",\"err\":\"listener close failed\""),
                  std::string::npos)
            << h.Log();
      } else {
        EXPECT_TRUE(r);
        EXPECT_NE(h.Log().find("Shutdown completed"), std::string::npos);
      }
    }
  }
}

TEST(GracefulShutdown, SecondSignalDuringShutdownForcesExitOne) {
  Harness h;
  auto f = h.Start();
  ::kill(::getpid(), SIGINT);
  h.comp.shutdown_started.Wait();
  ::kill(::getpid(), SIGINT);
  (void)f.get();
  ASSERT_EQ(h.exits, std::vector<int>{1});
  EXPECT_EQ(h.flushes_before_exit, 1) << "the log is flushed before the exit";
  EXPECT_NE(h.Log().find("\"level\":\"WARN\",\"msg\":\"Received signal during Shutdown\",\"signal\":2"),
            std::string::npos)
      << h.Log();
}

TEST(GracefulShutdown, ZeroLimitForcesExitOneWithTheTimeoutWarning) {
  Harness h;
  h.gs.ShutdownTimeout = std::chrono::nanoseconds(0);
  auto f = h.Start();
  ::kill(::getpid(), SIGTERM);
  (void)f.get();
  ASSERT_EQ(h.exits, std::vector<int>{1});
  EXPECT_NE(h.Log().find("\"msg\":\"Timeout waiting for program exit or signal, force exiting!\",\"err\":\"context "
                         "deadline exceeded\""),
            std::string::npos)
      << h.Log();
}

// A shutdown that completes while the component's run goes on: the run is
// waited for only as long as the limit leaves, then the exit is forced (the
// process stayed on without bound after "Shutdown completed").
TEST(GracefulShutdown, ARunOutlastingTheShutdownIsBoundByTheLimit) {
  Harness h;
  h.gs.ShutdownTimeout = std::chrono::milliseconds(300);
  h.comp.linger = true;
  // Shutdown returns at once; only Run holds on.
  h.comp.shutdown_result = {};
  class Quick final : public ShutdownRunner {
   public:
    explicit Quick(Component& c) : c_(c) {}
    Result<void> Run(const Context& ctx) override { return c_.Run(ctx); }
    Result<void> Shutdown(const Context&) override { return {}; }

   private:
    Component& c_;
  } quick(h.comp);
  h.gs.Shutdown = &quick;
  auto f = h.Start();
  ::kill(::getpid(), SIGTERM);
  const bool ended = f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  h.comp.release.Set();  // in any case, so that the test ends
  (void)f.get();
  EXPECT_TRUE(ended) << "Run was waited for without a bound";
  ASSERT_EQ(h.exits, std::vector<int>{1});
  EXPECT_NE(h.Log().find("\"msg\":\"Timeout waiting for program exit or signal, force exiting!\""), std::string::npos)
      << h.Log();
  EXPECT_EQ(h.Log().find("Shutdown completed"), std::string::npos) << h.Log();
}

TEST(GracefulShutdown, QuitDumpsEveryThreadsStackAndExitsOneWithoutShutdown) {
  Harness h;
  h.comp.release.Set();
  // A thread of its own, blocked, whose stack must show in the dump.
  Event hold;
  std::thread other([&] { hold.Wait(); });
  auto f = h.Start();
  ::kill(::getpid(), SIGQUIT);
  (void)f.get();
  hold.Set();
  other.join();
  ASSERT_EQ(h.exits, std::vector<int>{1});
  EXPECT_FALSE(h.comp.shutdown_started.IsSet());
  std::string log = h.Log();
  EXPECT_NE(log.find("\"level\":\"DEBUG\",\"msg\":\"Received signal\",\"signal\":\"quit\""), std::string::npos) << log;
  // One section per thread: this test's threads at least (main, the other
  // thread, the runner, the component's Run, the signal thread).
  std::size_t sections = 0;
  for (std::size_t p = log.find("thread "); p != std::string::npos; p = log.find("thread ", p + 1)) ++sections;
  EXPECT_GE(sections, 5u) << log;
  EXPECT_EQ(log.find("(stack not available)"), std::string::npos) << log;
}

TEST(GracefulShutdown, StackDumpIsCutToItsLimit) { EXPECT_LE(AllThreadStacks(100).size(), 100u); }

}  // namespace
}  // namespace norvane::utils
