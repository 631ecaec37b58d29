#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "norvane-rpc/job_processor.hpp"
#include "utils/json.hpp"
#include "utils/log/json_handler.hpp"
#include "utils/log/writer.hpp"

using namespace norvane::rpc;
namespace nu = norvane::utils;
namespace lg = norvane::utils::log;
using namespace std::chrono_literals;

namespace {

// A job that sleeps for params.ms milliseconds unless its context ends first.
JobDefPtr SleepJob() {
  return MakeErrorJob("sleep", [](Context& c, const JobParams& p) -> nu::Error {
    auto ms = p.contains("ms") ? p.at("ms").to_number<std::int64_t>() : 0;
    if (c.exec.WaitFor(std::chrono::milliseconds(ms))) return nu::Error::Wrap(c.exec.Err(), "sleeping");
    return {};
  });
}

// Jobs that say when they have started, then wait until the gate opens or
// their context ends (then failing like the sleep job): tests synchronise on
// these events instead of sleeping.
class Gate {
 public:
  JobDefPtr Def(std::string name = "gate") {
    return MakeErrorJob(std::move(name), [this](Context& c, const JobParams&) -> nu::Error {
      auto wake = c.exec.OnDone([this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      std::unique_lock lk(mu_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_ || c.exec.Done(); });
      if (!open_) return nu::Error::Wrap(c.exec.Err(), "sleeping");
      return {};
    });
  }
  // Until n jobs of this gate have started.
  void WaitStarted(int n = 1) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return started_ >= n; });
  }
  void Open() {
    std::lock_guard g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  ~Gate() { Open(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool open_ = false;
};

// Until the job shows the status (or a generous deadline passes).
void AwaitStatus(JobProcessor& p, const std::string& id, const Status& want);

Request Req(std::string job, JobParams params = {}) {
  Request r;
  r.job = std::move(job);
  r.job_params = std::move(params);
  return r;
}

// A processor whose dispatcher runs on its own thread for the test's lifetime.
struct Running {
  JobProcessor p;
  std::pair<nu::Context, nu::CancelFunc> run = nu::Context::WithCancel(nu::Context::Background());
  std::thread th;
  std::shared_ptr<lg::SafeBuffer> agent_log = std::make_shared<lg::SafeBuffer>();

  explicit Running(int concurrent, std::vector<JobDefPtr> defs = {}, int queued = 0, int completed = 0) {
    p.ConcurrentJobs = concurrent;
    p.MaxJobsQueued = queued;
    p.MaxCompletedJobs = completed;
    p.Logger = lg::Logger(std::make_shared<lg::JSONHandler>(agent_log, lg::LevelDebug));
    defs.push_back(std::make_shared<PingJob>());
    defs.push_back(SleepJob());
    EXPECT_TRUE(p.Init(defs));
  }
  void Start() {
    th = std::thread([this] { p.Run(run.first); });
  }
  ~Running() {
    run.second();
    if (th.joinable()) th.join();
  }
};

Status StatusOf(JobProcessor& p, const std::string& id) {
  auto j = p.Load(id);
  return j ? (*j)->GetStatus() : Status("gone");
}

void AwaitStatus(JobProcessor& p, const std::string& id, const Status& want) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (StatusOf(p, id) != want && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

}  // namespace

TEST(JobProcessor, PingCompletesWithinResponseTime) {
  Running r(2);
  r.Start();
  Request req = Req("ping");
  req.job_settings.response_seconds.value = 5;
  auto job = r.p.Wait(nu::Context::Background(), req);
  ASSERT_TRUE(job) << job.error().Message();
  auto rec = (*job)->ToResponse();
  EXPECT_EQ(rec.status, "complete");
  EXPECT_EQ(nu::json::Serialize(DataToJSON(rec.data)), R"("pong")");
  ASSERT_TRUE(rec.started_at && rec.finished_at && rec.enqueued_at);
  // The job's own log holds the start and finish status lines.
  EXPECT_NE(rec.log.find(R"("msg":"NorvaneRPC Job")"), std::string::npos);
  EXPECT_NE(rec.log.find(R"("status":"complete")"), std::string::npos);
}

TEST(JobProcessor, RefusedRequests) {
  JobProcessor p;
  p.MaxJobsQueued = 2;
  ASSERT_TRUE(p.Init({std::make_shared<PingJob>(), std::make_shared<RouteJob>("route")}));
  EXPECT_EQ(p.Do(Req("nope")).error().Message(), "unknown job: nope");
  EXPECT_EQ(p.Do(Req("route")).error().Message(), "invalid job `route`");
  Request bad = Req("ping");
  bad.job_settings.log_level = "loud";
  EXPECT_FALSE(p.Do(bad));
  // No dispatcher: the third job finds the queue full.
  EXPECT_TRUE(p.Do(Req("ping")));
  EXPECT_TRUE(p.Do(Req("ping")));
  EXPECT_EQ(p.Do(Req("ping")).error().Message(), "maximum jobs enqueued");

  JobProcessor dup;
  EXPECT_EQ(dup.Init({std::make_shared<PingJob>(), std::make_shared<PingJob>()}).error().Message(),
            "job ping already exists");
  JobProcessor neg;
  neg.ConcurrentJobs = -1;
  EXPECT_FALSE(neg.Init({}));
}

TEST(JobProcessor, OneSlotThreeJobs) {
  // The first job holds the only slot until the test opens the gate.
  Gate gate;
  Running r(1, {gate.Def()});
  auto a = r.p.Do(Req("gate"));
  auto b = r.p.Do(Req("sleep", {{"ms", 0}}));
  auto c = r.p.Do(Req("sleep", {{"ms", 0}}));
  ASSERT_TRUE(a && b && c);
  r.Start();
  gate.WaitStarted();
  EXPECT_EQ(StatusOf(r.p, (*a)->Id()), "in_progress");
  // The second is taken by a dispatching thread, which then waits for the
  // slot (and holds the dispatch turn): it shows "in_progress" with started_at.
  AwaitStatus(r.p, (*b)->Id(), "in_progress");
  EXPECT_EQ(StatusOf(r.p, (*b)->Id()), "in_progress");
  EXPECT_TRUE((*b)->Record().started_at.has_value());
  // Nothing more is taken, and nothing more runs, while the slot is held.
  EXPECT_EQ(StatusOf(r.p, (*c)->Id()), "enqueued");
  EXPECT_FALSE((*b)->Finished());
  gate.Open();
  ASSERT_TRUE((*c)->WaitFinished(nu::Context::WithTimeout(nu::Context::Background(), 30s).first));
  EXPECT_EQ(StatusOf(r.p, (*a)->Id()), "complete");
  EXPECT_EQ(StatusOf(r.p, (*b)->Id()), "complete");
  EXPECT_EQ(StatusOf(r.p, (*c)->Id()), "complete");
}

TEST(JobProcessor, JobsRunInArrivalOrder) {
  // One slot: the jobs must run one after another in the order they came,
  // whichever thread takes each from the hand-off.
  Running r(1, {}, 16);
  std::vector<JobPtr> jobs;
  for (int i = 0; i < 8; ++i) {
    auto j = r.p.Do(Req("sleep", {{"ms", 5}}));
    ASSERT_TRUE(j);
    jobs.push_back(*j);
  }
  r.Start();
  auto deadline = nu::Context::WithTimeout(nu::Context::Background(), 5s).first;
  for (const auto& j : jobs) ASSERT_TRUE(j->WaitFinished(deadline));
  for (std::size_t i = 1; i < jobs.size(); ++i) {
    auto prev = jobs[i - 1]->Record(), cur = jobs[i]->Record();
    ASSERT_TRUE(prev.finished_at && cur.started_at);
    EXPECT_LE(*prev.finished_at, *cur.finished_at) << "job " << i << " finished before job " << i - 1;
  }
}

TEST(JobProcessor, TimeoutFailsAndResponseTimeReturnsEarly) {
  Running r(2);
  r.Start();
  Request t = Req("sleep", {{"ms", 5000}});
  t.job_settings.timeout.value = 0.3f;
  auto job = r.p.Do(t);
  ASSERT_TRUE(job);
  ASSERT_TRUE((*job)->WaitFinished(nu::Context::WithTimeout(nu::Context::Background(), 5s).first));
  EXPECT_EQ((*job)->Record().status, "failed");
  EXPECT_EQ((*job)->Record().job_error.Text(), "sleeping: context deadline exceeded");

  Request w = Req("sleep", {{"ms", 1500}});
  w.job_settings.response_seconds.value = 0.3f;
  auto start = std::chrono::steady_clock::now();
  auto waited = r.p.Wait(nu::Context::Background(), w);
  ASSERT_TRUE(waited);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
  EXPECT_EQ((*waited)->GetStatus(), "in_progress");
  ASSERT_TRUE((*waited)->WaitFinished(nu::Context::WithTimeout(nu::Context::Background(), 5s).first));
  EXPECT_EQ(StatusOf(r.p, (*waited)->Id()), "complete");
}

TEST(JobProcessor, DeleteAfterFinishedAndCapacityEviction) {
  Running r(4, {}, 0, 3);
  r.Start();
  Request req = Req("ping");
  req.job_settings.response_seconds.value = 5;
  req.query.delete_after_finished = true;
  auto job = r.p.Wait(nu::Context::Background(), req);
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)->GetStatus(), "complete");
  EXPECT_FALSE(r.p.Load((*job)->Id()));

  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    Request p = Req("ping");
    p.job_settings.response_seconds.value = 5;
    auto j = r.p.Wait(nu::Context::Background(), p);
    ASSERT_TRUE(j);
    ids.push_back((*j)->Id());
  }
  EXPECT_FALSE(r.p.Load(ids[0]));  // dropped: capacity 3
  EXPECT_TRUE(r.p.Load(ids[3]));
  // Evictions are logged by the store's own thread: wait for the line.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (r.agent_log->String().find("Finished Job cache eviction") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_NE(r.agent_log->String().find("Finished Job cache eviction"), std::string::npos);
  int n = 0;
  r.p.FinishedJobs().Iterate([&](const JobPtr&) { return ++n, true; });
  EXPECT_EQ(n, 3);
}

TEST(JobProcessor, CancelAndDelete) {
  Gate gate;
  Running r(1, {gate.Def()});
  auto running = r.p.Do(Req("gate"));
  auto queued = r.p.Do(Req("gate"));
  auto later = r.p.Do(Req("ping"));
  ASSERT_TRUE(running && queued && later);
  r.Start();
  gate.WaitStarted();
  AwaitStatus(r.p, (*queued)->Id(), "in_progress");  // taken, waiting for the slot
  // Canceling a job still waiting in the queue: it never runs with a live context.
  auto third = *later;
  EXPECT_TRUE(r.p.CancelWithError(third->Id(), APIDeleteRequest()));
  EXPECT_TRUE(r.p.Delete(third->Id()));
  EXPECT_FALSE(r.p.Load(third->Id()));
  // Canceling the running one with the delete cause.
  EXPECT_TRUE(r.p.CancelWithError((*running)->Id(), APIDeleteRequest()));
  auto deadline = nu::Context::WithTimeout(nu::Context::Background(), 5s).first;
  ASSERT_TRUE((*running)->WaitFinished(deadline));
  EXPECT_EQ((*running)->Record().status, "canceled");
  EXPECT_EQ((*running)->Record().job_error.Text(), "api delete cancel request");
  r.p.Cancel((*queued)->Id());
  ASSERT_TRUE(third->WaitFinished(deadline));
  auto rec = third->Record();
  EXPECT_EQ(rec.status, "canceled");
  EXPECT_EQ(rec.job_error.Text(), "api delete cancel request");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rec.data));  // ping never ran
  // Deleted while enqueued, it reappears among the finished jobs once done.
  EXPECT_TRUE(r.p.Load(third->Id()));
  EXPECT_FALSE(r.p.Cancel("unknown"));
}

TEST(JobProcessor, RunContextEndCancelsJobsAndShutdownWaits) {
  Gate gate;
  auto r = std::make_unique<Running>(2, std::vector<JobDefPtr>{gate.Def()});
  r->Start();
  auto job = r->p.Do(Req("gate"));
  ASSERT_TRUE(job);
  gate.WaitStarted();
  r->run.second();
  r->th.join();
  EXPECT_EQ((*job)->Record().status, "canceled");
  EXPECT_EQ((*job)->Record().job_error.Text(), "context canceled");
  EXPECT_TRUE(r->p.Shutdown(nu::Context::Background()));
}

TEST(JobProcessor, FulfilledRecordsUseTheEndpoints) {
  Running r(1);
  r.Start();
  Request req = Req("ping");
  req.job_settings.response_seconds.value = 5;
  auto job = r.p.Wait(nu::Context::Background(), req);
  ASSERT_TRUE(job);
  auto rec = r.p.Fulfill(*job, nullptr);
  EXPECT_EQ(rec.error().Message(), "internal endpoint is empty");
  ASSERT_TRUE(r.p.endpoints->MutableInternal().Set("http://agent.internal/"));
  ASSERT_TRUE(r.p.endpoints->MutablePublic().Set("https://pub.example:444"));
  rec = r.p.Fulfill(*job, nullptr);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->callback_url, "http://agent.internal/norvane_rpc/" + (*job)->Id());
  EXPECT_EQ(rec->log_url, "http://agent.internal/norvane_rpc/" + (*job)->Id() + "/log");
  EXPECT_EQ(rec->callback_headers->at("Host"), "pub.example:444");
  EXPECT_EQ((*job)->ToResponse().callback_url, "");  // the stored job is unchanged
}

TEST(JobLogs, LevelsFanOutAndStatusLines) {
  Running r(1);
  r.p.GlobalJobContextKeys = {"path"};
  // The agent logs at INFO: a job at ERROR still records INFO lines in its own
  // log, because the fan-out is enabled by the agent's level.
  r.p.Logger = lg::Logger(std::make_shared<lg::JSONHandler>(r.agent_log, lg::LevelInfo));
  auto noisy = MakeErrorJob("noisy", [](Context& c, const JobParams&) {
    c.logger.Info("info line");
    c.logger.Debug("debug line");
    return nu::Error();
  });
  JobProcessor& p = r.p;
  ASSERT_TRUE(p.Init({noisy}));
  r.Start();
  for (auto [level, want_debug] : {std::pair{"ERROR", false}, std::pair{"DEBUG", true}}) {
    Request req = Req("noisy", {{"path", "/data/x"}});
    req.job_settings.log_level = level;
    req.job_settings.response_seconds.value = 5;
    auto job = p.Wait(nu::Context::Background(), req);
    ASSERT_TRUE(job);
    auto log = (*job)->ToResponse().log;
    EXPECT_NE(log.find("info line"), std::string::npos) << level;
    EXPECT_EQ(log.find("debug line") != std::string::npos, want_debug) << level;
    EXPECT_NE(log.find(R"("path":"/data/x")"), std::string::npos);
  }
  auto agent = r.agent_log->String();
  EXPECT_NE(agent.find("debug line"), std::string::npos);  // the DEBUG job's line reached the agent log
}

TEST(JobLogs, FailedJobWithStackWritesErrorLineWithInstance) {
  Running r(1);
  auto failing = MakeValueJob("failing", [](Context&, const JobParams&) { return FailedValue({Message("broken")}); });
  ASSERT_TRUE(r.p.Init({failing}));
  r.Start();
  Request req = Req("failing");
  req.job_settings.response_seconds.value = 5;
  auto job = r.p.Wait(nu::Context::Background(), req);
  ASSERT_TRUE(job);
  auto rec = (*job)->ToResponse();
  EXPECT_EQ(rec.job_error.instance, "");
  auto logs = rec.Logs();
  bool saw_error_line = false;
  for (const auto& l : logs) {
    if (l.at("level") == "ERROR") {
      saw_error_line = true;
      EXPECT_TRUE(l.contains("error_stacktrace"));
      EXPECT_EQ(l.at("error_instance").as_string().size(), 15u);
    }
  }
  EXPECT_TRUE(saw_error_line);
  // The first status line (enqueue, agent log) shows the job as enqueued,
  // without started_at even when a worker took the job at once; later lines have it.
  auto agent = r.agent_log->String();
  std::vector<bj::object> status_lines;
  for (std::size_t pos = 0; pos < agent.size();) {
    std::size_t nl = agent.find('\n', pos);
    if (nl == std::string::npos) nl = agent.size();
    auto line = nu::json::Parse(std::string_view(agent).substr(pos, nl - pos));
    pos = nl + 1;
    if (line && line->is_object() && line->as_object().if_contains("msg") &&
        line->as_object().at("msg") == "NorvaneRPC Job" && line->as_object().if_contains("job_id") &&
        line->as_object().at("job_id") == bj::value((*job)->Id()))
      status_lines.push_back(line->as_object());
  }
  ASSERT_GE(status_lines.size(), 2u) << agent;
  EXPECT_EQ(status_lines.front().at("status"), "enqueued");
  EXPECT_FALSE(status_lines.front().contains("started_at")) << bj::serialize(status_lines.front());
  EXPECT_TRUE(status_lines.front().contains("enqueued_at"));
  EXPECT_TRUE(status_lines.back().contains("started_at")) << bj::serialize(status_lines.back());
}

TEST(JobProcessor, ThrowingHooksAreContainedLikePanics) {
  auto panicking = MakeErrorJob("panicking", [](Context&, const JobParams&) -> nu::Error {
    throw std::runtime_error("job blew up");
  });
  Running r(1, {panicking});
  std::atomic<int> finishes = 0;
  r.p.OnJobFinish = [&](Context&, const JobPtr&) {
    if (++finishes == 1) throw std::runtime_error("finish hook blew up");
    throw 42;  // not even a std::exception
  };
  r.p.OnJobPanic = [](Context&, const JobPtr&) { throw std::logic_error("panic hook blew up"); };
  r.Start();
  for (const char* name : {"panicking", "ping"}) {
    Request req = Req(name);
    req.job_settings.response_seconds.value = 30;
    auto job = r.p.Wait(nu::Context::Background(), req);
    ASSERT_TRUE(job) << name;
    // Finished and filed: the worker went on past the hooks.
    ASSERT_TRUE((*job)->Finished()) << name;
    EXPECT_TRUE(r.p.Load((*job)->Id()).has_value()) << name;
    EXPECT_EQ((*job)->GetStatus(), std::string(name) == "ping" ? "complete" : "failed");
  }
  EXPECT_EQ(finishes, 2);
  auto log = r.agent_log->String();
  for (const char* want : {R"("hook":"OnJobPanic")", "panic hook blew up", R"("hook":"OnJobFinish")",
                           "finish hook blew up", "unknown exception"})
    EXPECT_NE(log.find(want), std::string::npos) << want;
}

TEST(JobProcessor, JobFinishingAfterStoreShutdownIsLoggedNotLost) {
  Gate gate;
  Running r(1, {gate.Def()});
  r.Start();
  auto job = r.p.Do(Req("gate"));
  ASSERT_TRUE(job);
  gate.WaitStarted();
  r.p.States().Shutdown();
  gate.Open();
  ASSERT_TRUE((*job)->WaitFinished(nu::Context::WithTimeout(nu::Context::Background(), 5s).first));
  EXPECT_EQ((*job)->GetStatus(), "complete");
  auto log = r.agent_log->String();
  EXPECT_NE(log.find("Finished job not stored"), std::string::npos);
  EXPECT_NE(log.find((*job)->Id()), std::string::npos);
  // The dispatcher keeps going: another job still runs.
  Request p = Req("ping");
  p.job_settings.response_seconds.value = 5;
  auto next = r.p.Wait(nu::Context::Background(), p);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->GetStatus(), "complete");
}

TEST(JobProcessor, AsyncWaitNeverBlocksTheCaller) {
  Running r(2);
  r.Start();
  boost::asio::io_context io;
  Request req = Req("sleep", {{"ms", 100}});
  req.job_settings.response_seconds.value = 5;
  Request quick = Req("sleep", {{"ms", 3000}});
  quick.job_settings.response_seconds.value = 0.2f;
  Status got_done, got_quick;
  int ticks = 0;
  boost::asio::co_spawn(io, r.p.AsyncWait(nu::Context::Background(), req), [&](std::exception_ptr, Result<JobPtr> j) {
    if (j) got_done = (*j)->GetStatus();
  });
  boost::asio::co_spawn(io, r.p.AsyncWait(nu::Context::Background(), quick), [&](std::exception_ptr, Result<JobPtr> j) {
    if (j) got_quick = (*j)->GetStatus();
  });
  // A timer on the same single thread keeps firing while both wait.
  boost::asio::steady_timer t(io);
  std::function<void()> tick = [&] {
    t.expires_after(10ms);
    t.async_wait([&](boost::system::error_code ec) {
      if (!ec && ++ticks < 20) tick();
    });
  };
  tick();
  io.run();
  EXPECT_EQ(got_done, "complete");
  EXPECT_EQ(got_quick, "in_progress");
  EXPECT_GE(ticks, 10);
}
