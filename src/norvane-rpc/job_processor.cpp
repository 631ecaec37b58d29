/*
 * Runs jobs in the background: a request becomes a job, waits in a queue, executes on a fixed pool
 * of threads and can be waited for, loaded or canceled by its id. Do builds the job and pushes it
 * into states_; the threads started by Run take it from there, prepare its context in
 * InProgressJob and complete it in RunJob, which stores the outcome before it wakes waiters.
 * Callers and workers meet only through the shared job object and states_. Init must succeed
 * before Run, Load or Cancel, because it creates states_. The counter in Impl is what Shutdown and
 * the destructor wait on.
 */
#include "norvane-rpc/job_processor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

#include "utils/log/json_handler.hpp"
#include "utils/log/level.hpp"
#include "utils/log/multi_logger.hpp"
#include "utils/uuid.hpp"

namespace norvane::rpc {

namespace lg = utils::log;
namespace asio = boost::asio;

// The context is held by value in the closure because the option runs later, inside Load. Setting
// it is what makes Load wait at all; a query without a context never blocks.
LoadOption LoadWithContext(utils::Context ctx) {
  return [ctx = std::move(ctx)](LoadOptions& o) { o.context = ctx; };
}
LoadOption LoadWithQuery(JobQueryOptions q) {
  return [q](LoadOptions& o) { o.query = q; };
}

struct JobProcessor::Impl {
  // Jobs handed to workers and not yet done.
  std::mutex running_mu;
  std::condition_variable running_cv;
  int running = 0;

  // Called by a worker before it waits for a slot, so WaitIdle also counts a job that is marked in
  // progress but not yet running.
  void Add() {
    std::lock_guard lk(running_mu);
    ++running;
  }
  // Notifying under the lock keeps a waiter, such as the destructor, from returning and destroying
  // the condition variable while notify_all is still using it.
  void Done() {
    std::lock_guard lk(running_mu);
    if (--running == 0) running_cv.notify_all();
  }
  // Waits until nothing runs or ctx ends; true when nothing runs.
  bool WaitIdle(const utils::Context* ctx) {
    utils::Context::Registration reg;
    // Registered before running_mu is taken, because the callback locks it too. The callback's
    // lock also keeps the notification from falling between a waiter's check and its sleep. On
    // return the lock is released before reg is destroyed, so a callback in progress can still
    // finish.
    if (ctx) reg = ctx->OnDone([this] {
      std::lock_guard lk(running_mu);
      running_cv.notify_all();
    });
    std::unique_lock lk(running_mu);
    running_cv.wait(lk, [&] { return running == 0 || (ctx && ctx->Done()); });
    // The count decides, not the context: if the last job ends just as ctx does, the answer is
    // still true.
    return running == 0;
  }
};

JobProcessor::JobProcessor() : impl_(std::make_unique<Impl>()) {}
// Workers use this object through a raw pointer, so destruction blocks, without a time limit,
// until the count of running jobs is zero.
JobProcessor::~JobProcessor() {
  if (impl_) impl_->WaitIdle(nullptr);
}

// Settings are resolved in dependency order, since the queue limit is derived from the final
// ConcurrentJobs. With all settings zero and 8 hardware threads, ConcurrentJobs becomes 4 * 8 = 32
// and MaxJobsQueued 32 * 4 = 128. A MaxCompletedJobs of zero is passed on, and JobStates replaces
// it with 100.
Result<void> JobProcessor::Init(std::vector<JobDefPtr> defs) {
  if (MaxJobsQueued < 0 || MaxJobsQueuedCPUFactor < 0 || MaxCompletedJobs < 0 || ConcurrentJobs < 0 ||
      ConcurrentJobsCPUFactor < 0)
    return utils::Fail("job processor settings must not be negative");
  if (ConcurrentJobsCPUFactor == 0) ConcurrentJobsCPUFactor = 4;
  if (ConcurrentJobs == 0) {
    // hardware_concurrency may return 0 when the number is unknown; it then counts as one CPU so
    // that the pool is never empty.
    int cpus = static_cast<int>(std::thread::hardware_concurrency());
    ConcurrentJobs = ConcurrentJobsCPUFactor * (cpus > 0 ? cpus : 1);
  }
  if (MaxJobsQueuedCPUFactor == 0) MaxJobsQueuedCPUFactor = 4;
  if (MaxJobsQueued == 0) MaxJobsQueued = ConcurrentJobs * MaxJobsQueuedCPUFactor;

  // Names are collected in a local map first, so a duplicate leaves defs_ as it was. Null
  // definitions are skipped.
  std::map<std::string, JobDefPtr> registered;
  for (auto& d : defs) {
    if (!d) continue;
    auto name = d->JobName();
    if (registered.contains(name)) return utils::Fail(fmt::format("job {} already exists", name));
    registered.emplace(std::move(name), std::move(d));
  }
  defs_ = std::move(registered);
  if (!endpoints) endpoints = std::make_shared<Endpoints>(Endpoints::Initialized());
  if (!OnRequestFulfillJob) {
    // Reads endpoints at call time, so replacing the pointer after Init takes effect. Capturing
    // this is possible because the processor can't be copied or moved.
    OnRequestFulfillJob = [this](const JobPtr& job, const HTTPRequestInfo*) {
      return FulfillWithEndpoints(job, *endpoints);
    };
  }
  states_ = std::make_unique<JobStates>(static_cast<std::size_t>(MaxJobsQueued),
                                        static_cast<std::size_t>(MaxCompletedJobs), Logger, FinishedTTL);
  initialized_ = true;
  return {};
}

Result<JobDefPtr> JobProcessor::FindJob(const Request& r) const {
  auto it = defs_.find(r.job);
  if (it == defs_.end()) return utils::Fail(UnknownJob(r.job));
  return it->second;
}

// Builds the job completely but does not queue it; Do does that. Everything a worker or a reader
// may look at has to be set here, before the job becomes visible to other threads.
Result<JobPtr> JobProcessor::EnqueueJob(const Request& r, const JobDefPtr& def) {
  auto job = std::make_shared<Job>(utils::UUID(), r, def);
  job->Update([](JobResponse& rec) {
    rec.enqueued_at = utils::Clock::now();
    rec.status = std::string(kEnqueued);
  });
  const std::string id = job->Id();
  // The address is computed when a response is fulfilled, not now, because the internal endpoint
  // is known only then. For id "abc" the callback path gets the segments norvane_rpc and abc, and
  // the log path a further "log". The closures keep the id rather than the job, so the job doesn't
  // own a reference to itself.
  auto internal_url = [](const Endpoints& e, std::vector<std::string> segs) -> Result<std::string> {
    auto in = e.Internal();
    if (in.Empty()) return utils::Fail(ErrInternalEndpointEmpty());
    return in.JoinPath(segs).String();
  };
  job->callback_url = FulfillmentValue<std::string>(
      [id, internal_url](const Endpoints& e) { return internal_url(e, {"norvane_rpc", id}); });
  job->log_url = FulfillmentValue<std::string>(
      [id, internal_url](const Endpoints& e) { return internal_url(e, {"norvane_rpc", id, "log"}); });
  job->callback_headers = FulfillmentValue<std::optional<HeaderMap>>(
      [](const Endpoints& e) -> Result<std::optional<HeaderMap>> {
        auto in = e.Internal();
        if (in.Empty()) return utils::Fail(ErrInternalEndpointEmpty());
        return std::optional<HeaderMap>(in.HostHeader());
      });
  int level = lg::LevelInfo;
  // An empty level means info. A level that can't be parsed fails the request here, before
  // anything has been queued.
  if (!r.job_settings.log_level.empty()) {
    auto parsed = lg::ParseLevel(r.job_settings.log_level);
    if (!parsed) return utils::Fail(parsed.error());
    level = *parsed;
  }
  job->SetLogHandler(std::make_shared<lg::JSONHandler>(job->LogBuffer(), level));
  return job;
}

// Lookup, the executable check and job creation all come before the push, so a request refused by
// them leaves no trace in states_. A full queue is reported as an error at once; the call doesn't
// wait for room.
Result<JobPtr> JobProcessor::Do(const Request& r) {
  auto def = FindJob(r);
  if (!def) return utils::Fail(def.error());
  if (!IsExecutable(**def)) return utils::Fail(InvalidJob((*def)->JobName()));
  auto job = EnqueueJob(r, *def);
  if (!job) return utils::Fail(job.error());
  // The enqueue status line shows the job as it was enqueued, even when a
  // worker has already taken it by the time the line is written.
  std::optional<JobResponse> enqueued_record;
  // The copy is made only when debug logging is on, and its absence later means that no status
  // line is written.
  if (Logger.Enabled(nullptr, lg::LevelDebug)) enqueued_record = (*job)->ToResponse();
  Error enqueue_err;
  if (auto res = states_->Enqueue(*job); !res) {
    enqueue_err = res.error();
    (*job)->Update([&](JobResponse& rec) { rec.job_error = rec.job_error.WithError(enqueue_err); });
  }
  Context log_ctx;
  log_ctx.logger = Logger;
  log_ctx.server_logger = Logger;
  log_ctx.exec = r.http ? r.http->context : utils::Context::Background();
  log_ctx.Init();
  if (enqueued_record) {
    // The snapshot was taken before the push, so a push error has to be added to it separately
    // from the job's own record.
    if (enqueue_err) enqueued_record->job_error = enqueued_record->job_error.WithError(enqueue_err);
    LogJobStatus(log_ctx, *enqueued_record, lg::LevelDebug);
  }
  if (enqueue_err) return utils::Fail(enqueue_err);
  return job;
}

namespace {

// Wakes an AsyncWait by canceling its timer on the waiter's executor, until
// the waiter disarms it; after that a late job or context end does nothing.
class Waker {
 public:
  Waker(asio::any_io_executor ex, std::weak_ptr<asio::steady_timer> timer) : ex_(std::move(ex)), timer_(std::move(timer)) {}

  void Wake() {
    std::lock_guard lock(mu_);
    if (!ex_) return;
    // The cancel is posted rather than called, because the timer belongs to the waiter's executor
    // while Wake may run on a worker thread. The weak pointer turns a handler that runs after the
    // waiter left into a no-op. mu_ is held while posting, so once Disarm returns no Wake can
    // still be using the executor.
    asio::post(*ex_, [t = timer_] {
      if (auto timer = t.lock()) timer->cancel();
    });
  }

  void Disarm() {
    std::lock_guard lock(mu_);
    ex_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<asio::any_io_executor> ex_;
  std::weak_ptr<asio::steady_timer> timer_;
};

// Disarms on every way out of the waiting coroutine, including the
// destruction of its frame by a stopped io_context.
struct WakerDisarm {
  std::shared_ptr<Waker> waker;
  ~WakerDisarm() { waker->Disarm(); }
};

// The job's own setting wins over the query. With 5 in the settings and 30 in the query the result
// is 5; with zero in the settings it is 30.
utils::FloatSeconds ResponseTime(const Request& r) {
  return r.job_settings.response_seconds.IsZero() ? r.query.response_seconds : r.job_settings.response_seconds;
}

}  // namespace

Result<JobPtr> JobProcessor::Wait(const utils::Context& ctx, const Request& r) {
  // One way of waiting: AsyncWait's, on a loop of the calling thread's own.
  asio::io_context io;
  std::optional<Result<JobPtr>> out;
  std::exception_ptr thrown;
  asio::co_spawn(io, AsyncWait(ctx, r), [&](std::exception_ptr e, Result<JobPtr> res) {
    thrown = e;
    if (!e) out = std::move(res);
  });
  // Returns once the coroutine has completed and no work is left on the loop. By then either
  // thrown or out is set, which is why out can be dereferenced below.
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

// The parameters are taken by value because the coroutine frame outlives the call that created it.
// Giving up the wait doesn't stop the job, whose run context is derived from the one passed to
// Run.
asio::awaitable<Result<JobPtr>> JobProcessor::AsyncWait(utils::Context ctx, Request r) {
  Request req = r.WithContext(ctx);
  auto job = Do(req);
  if (!job) co_return job;
  JobPtr j = *job;
  auto rt = ResponseTime(r);
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  if (rt.value > 0) {
    timer->expires_after(rt.ToDuration());
  } else {
    // Without a positive response time the timer never expires by itself, and only the job or the
    // context can end the wait.
    timer->expires_at(asio::steady_timer::time_point::max());
  }
  // The job and the context may finish long after this waiter has gone (and
  // after its io_context was destroyed), so their callbacks reach the waiter
  // only through a waker that the waiter disarms when it leaves.
  auto waker = std::make_shared<Waker>(ex, timer);
  WakerDisarm disarm{waker};
  // The job may already have finished by now, so the loop tests Finished before it first sleeps
  // instead of relying on this callback.
  j->OnFinished([waker] { waker->Wake(); });
  auto reg = ctx.OnDone([waker] { waker->Wake(); });
  while (!j->Finished() && !ctx.Done()) {
    boost::system::error_code ec;
    // A canceled timer sets ec and sends the loop back to check both conditions, so a wake-up
    // without a cause just sleeps again until the same expiry. A clear ec means the time ran out.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) break;  // the response time passed
  }
  if (!j->Finished()) {
    // The wait ended early, so the stored entry is preferred; if the id is no longer stored, the
    // job at hand is returned.
    if (auto cur = states_->Get(j->Id())) j = *cur;
  }
  co_return ApplyPostLoad(j, JobQueryOptions{r.query.delete_after_finished, rt});
}

// Removes the job from the stores only when its record has a finish time. The returned pointer
// keeps the job alive for the caller after the deletion.
JobPtr JobProcessor::ApplyPostLoad(JobPtr job, const JobQueryOptions& q) {
  if (q.delete_after_finished && job->Record().finished_at) states_->Delete(job->Id());
  return job;
}

// Options are applied in order, so a later one overwrites the same field. This blocks the calling
// thread when a context is given; a positive response time shortens that wait, and zero leaves the
// context as the only limit.
JobPtr JobProcessor::ApplyLoadOptions(JobPtr job, const std::vector<LoadOption>& opts) {
  LoadOptions o;
  for (const auto& f : opts) f(o);
  if (o.context) {
    utils::Context wait_ctx = *o.context;
    utils::CancelFunc cancel;
    if (o.query.response_seconds.value > 0) {
      auto [c, cf] = utils::Context::WithTimeout(wait_ctx, o.query.response_seconds.ToDuration());
      wait_ctx = c;
      cancel = cf;
    }
    if (!job->WaitFinished(wait_ctx)) {
      if (auto cur = states_->Get(job->Id())) job = *cur;
    }
    // Releases the timeout context when the job finished before the deadline.
    if (cancel) cancel();
  }
  return ApplyPostLoad(std::move(job), o.query);
}

// An unknown id returns at once, without applying the options or waiting.
std::optional<JobPtr> JobProcessor::Load(const std::string& id, std::vector<LoadOption> opts) {
  auto j = states_->Get(id);
  if (!j) return std::nullopt;
  return ApplyLoadOptions(*j, opts);
}

Result<JobPtr> JobProcessor::LoadWithError(const std::string& id, std::vector<LoadOption> opts) {
  auto j = Load(id, std::move(opts));
  if (!j) return utils::Fail(ErrNotFound());
  return *j;
}

// True means that an enqueued or in-progress job was found and told to cancel, not that it has
// stopped. Finished jobs give false.
bool JobProcessor::Cancel(const std::string& id) { return states_->Cancel(id, utils::Canceled()); }
bool JobProcessor::CancelWithError(const std::string& id, Error cause) { return states_->Cancel(id, std::move(cause)); }
bool JobProcessor::Delete(const std::string& id) { return states_->Delete(id); }

QueueIterator JobProcessor::EnqueuedJobs() const { return states_->EnqueuedJobs(); }
QueueIterator JobProcessor::InProgressJobs() const { return states_->InProgressJobs(); }
QueueIterator JobProcessor::FinishedJobs() const { return states_->FinishedJobs(); }

// Works on a copy of the record, so the resolved values go into the answer only. Fields without a
// computation stay as ToResponse gave them, and the first computation that fails fails the whole
// answer.
Result<JobResponse> FulfillWithEndpoints(const JobPtr& job, const Endpoints& endpoints) {
  JobResponse rec = job->ToResponse();
  if (job->callback_url.HasComputation()) {
    auto [v, err] = job->callback_url.OnFulfillmentWithValue(endpoints);
    if (err) return utils::Fail(err);
    rec.callback_url = v.Value();
  }
  if (job->callback_headers.HasComputation()) {
    auto [v, err] = job->callback_headers.OnFulfillmentWithValue(endpoints);
    if (err) return utils::Fail(err);
    rec.callback_headers = v.Value();
  }
  if (job->log_url.HasComputation()) {
    auto [v, err] = job->log_url.OnFulfillmentWithValue(endpoints);
    if (err) return utils::Fail(err);
    rec.log_url = v.Value();
  }
  // f points into rec.data, so it must not be used after the assignment that replaces the deferred
  // value with its result.
  if (auto* f = std::get_if<std::shared_ptr<const Fulfillment>>(&rec.data); f && *f) {
    auto fulfilled = (*f)->OnFulfillment(endpoints);
    if (!fulfilled) return utils::Fail(fulfilled.error());
    rec.data = *fulfilled;
  }
  return rec;
}

Result<JobResponse> JobProcessor::Fulfill(const JobPtr& job, const HTTPRequestInfo* req) const {
  if (OnRequestFulfillJob) return OnRequestFulfillJob(job, req);
  // Reached when no hook is set, for instance before Init has installed the default one.
  return FulfillWithEndpoints(job, endpoints ? *endpoints : Endpoints::Initialized());
}

std::vector<lg::Attr> JobAttrs(const JobPtr& job, const std::vector<std::string>& global_keys) {
  const Request& r = job->GetRequest();
  std::vector<lg::Attr> a{lg::String("job_id", job->Id()), lg::String("job", r.job),
                          lg::String("request-id", r.RequestID())};
  for (const auto& k : global_keys) {
    auto* v = r.job_params.if_contains(k);
    // Absent and null parameters add no attribute. For keys tenant and region with tenant "a" and
    // region null, only tenant is added.
    if (!v || v->is_null()) continue;
    a.push_back(lg::String(k, ParamText(r.job_params, k)));
  }
  return a;
}

// Contexts are nested from the outside in: run context, optional timeout, then a child that can be
// canceled with a cause. The end of Run's context or the deadline therefore reaches the job in the
// same way as a cancel by id.
Context JobProcessor::InProgressJob(const utils::Context& run_ctx, const JobPtr& job) {
  job->Update([](JobResponse& rec) {
    rec.status = std::string(kInProgress);
    rec.started_at = utils::Clock::now();
  });
  const Request& r = job->GetRequest();
  utils::Context exec = run_ctx;
  utils::CancelFunc deadline_cancel;
  if (!r.job_settings.timeout.IsZero()) {
    auto [c, cf] = utils::Context::WithTimeout(exec, r.job_settings.timeout.ToDuration());
    exec = c;
    deadline_cancel = cf;
  }
  auto [cctx, cancel] = utils::Context::WithCancelCause(exec);
  // The job's error-reporting scope: its tags travel with every report.
  std::map<std::string, std::string> tags = JobTags(*job);
  exec = utils::Context::WithValue(cctx, "job-scope", tags);
  exec = utils::Context::WithValue(
      exec, std::string(kErrorReportingScopeKey),
      utils::ErrorReportFunc([tags](const utils::Error& e, const bj::object& extras) {
        // The reporter is looked up on each report, so one installed after the job started is used
        // too.
        if (auto rep = utils::GetPanicReporter(); rep.report) (void)rep.report(e, tags, extras);
      }));
  // The deadline child lives as long as the job's own cancel function.
  // Copied by name: clang 14 (the fuzz build) cannot capture a structured binding.
  job->SetCancel([cancel_job = cancel, deadline_cancel](Error cause) {
    // The child is canceled first so that it ends with the given cause, before the cancellation of
    // its parent can reach it.
    cancel_job(cause);
    if (deadline_cancel) deadline_cancel();
  });
  auto attrs = JobAttrs(job, GlobalJobContextKeys);
  Context ctx;
  ctx.exec = exec;
  ctx.job = job;
  ctx.processor = this;
  ctx.server_logger = Logger.WithAttrs(attrs);
  // The job's own handler fills its log buffer. ctx.logger writes to both that and the server log,
  // while server_logger bypasses the buffer.
  auto own = job->LogHandler() ? job->LogHandler()->WithAttrs(attrs) : std::make_shared<lg::NullHandler>();
  ctx.logger = lg::Logger(std::make_shared<lg::MultiLogger>(std::vector<lg::HandlerPtr>{own, ctx.server_logger.Handler()}));
  ctx.Init();
  return ctx;
}

// The job is stored before MarkFinished wakes the waiters. In the reverse order a waiter with
// delete_after_finished could delete first, and MoveToFinished would then put the job back.
// OnJobFinish runs before both, so a slow hook delays the waiters and keeps the slot occupied.
void JobProcessor::RunJob(Context ctx, const JobPtr& job) {
  if (Error pending = job->PendingCancel()) {
    // Canceled while still enqueued: the job ends canceled without running.
    Value v = FromError(ctx, Value{}, ctx.exec.Err() ? ctx.exec.Err() : utils::Canceled());
    job->Update([&](JobResponse& rec) {
      rec.status = v.status;
      rec.job_error = v.error_response;
      rec.finished_at = utils::Clock::now();
    });
  } else {
    JobDoer(job, OnJobPanic).Do(ctx);
  }
  RunContained(ctx, "status line", [&] { LogJobStatus(ctx, job->ToResponse(), lg::LevelInfo); });
  if (OnJobFinish) RunContained(ctx, "OnJobFinish", [&] { OnJobFinish(ctx, job); });
  states_->MoveToFinished(job);
  job->MarkFinished();
}

void JobProcessor::Run(const utils::Context& ctx) {
  Logger.Debug("Starting JobProcessor");
  // ConcurrentJobs + 1 threads share the dispatcher's part: under the
  // dispatch lock one of them takes the next job from the hand-off, marks it
  // "in_progress" and waits for one of ConcurrentJobs slots; then it lets the
  // next thread dispatch and runs the job itself. Jobs start in arrival
  // order, at most ConcurrentJobs run at once and one more may be
  // "in_progress" waiting for a slot, as with a separate dispatcher, but a
  // job goes from the submitting thread to the one that runs it without a
  // hop in between.
  auto& handoff = states_->Enqueued();
  auto wake = ctx.OnDone([&handoff] { handoff.WakeAll(); });
  std::counting_semaphore<> slots(ConcurrentJobs);
  std::mutex dispatch_mu;
  // The lambda refers to locals of Run, which is valid because Run joins each thread before it
  // returns.
  auto worker = [this, &ctx, &handoff, &slots, &dispatch_mu] {
    for (;;) {
      std::unique_lock dispatching(dispatch_mu);
      // Waits while holding dispatch_mu, so the other idle threads queue on the mutex. When ctx
      // ends this thread returns, which frees the mutex for the next one to do the same.
      auto job = handoff.Receive(ctx);
      if (!job) return;
      JobPtr j = std::move(*job);
      Context jctx = InProgressJob(ctx, j);
      states_->MarkInProgress(j);
      impl_->Add();
      // With ConcurrentJobs 2 there are three threads. While A and B run, the third holds C here
      // and keeps the dispatch lock, so D stays queued. When A ends, its slot goes to C, and A's
      // thread becomes the next dispatcher.
      slots.acquire();
      dispatching.unlock();
      RunContained(jctx, "status line", [&] {
        if (jctx.logger.Enabled(&jctx.exec, lg::LevelDebug)) LogJobStatus(jctx, j->ToResponse(), lg::LevelDebug);
      });
      // jctx is moved from here, so anything that needs it has to come earlier.
      RunJob(std::move(jctx), j);
      slots.release();
      impl_->Done();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(ConcurrentJobs) + 1);
  for (int i = 0; i <= ConcurrentJobs; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  impl_->WaitIdle(nullptr);
  states_->Shutdown();
}

// Only waits; Run stops taking jobs when its own context ends. Jobs still in the queue aren't
// counted. If ctx ends first, the finished store stays open for the jobs still running.
Result<void> JobProcessor::Shutdown(const utils::Context& ctx) {
  if (!impl_->WaitIdle(&ctx)) return utils::Fail(ctx.Err());
  states_->Shutdown();
  Logger.Debug("JobProcessor shutdown complete");
  return {};
}

// May write two lines. A record with a stack trace is logged first as an error or warning,
// whatever level was passed; the status line follows only if that level is enabled.
void LogJobStatus(const Context& ctx, const JobResponse& record, int level) {
  const auto& er = record.job_error;
  if (er.stack && !er.stack->Empty()) {
    ErrorResponse shown = er.WithInstance();
    auto attrs = shown.LogAttrs();
    std::string st;
    auto lines = er.stack->Lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) st += '\n';
      st += lines[i];
    }
    attrs.push_back(lg::String("error_stacktrace", st));
    ctx.logger.Log(&ctx.exec, record.status == kFailed ? lg::LevelError : lg::LevelWarn, "NorvaneRPC Job",
                   std::move(attrs));
  }
  if (!ctx.logger.Enabled(&ctx.exec, level)) return;
  std::vector<lg::Attr> attrs;
  // Do sets no job on its logging context, so the enqueue line carries no request headers.
  if (ctx.job && ctx.job->GetRequest().http) {
    const auto& h = *ctx.job->GetRequest().http;
    auto add = [&](const char* k, std::string v) {
      if (!v.empty()) attrs.push_back(lg::String(k, std::move(v)));
    };
    add("request-id", h.Header("X-Request-ID"));
    add("User-Agent", h.Header("User-Agent"));
    add("RemoteAddr", h.remote_addr);
    add("X-Real-IP", h.Header("X-Real-IP"));
    add("Referer", h.Header("Referer"));
    add("Host", h.host);
  }
  for (const auto& kv : ctx.PostEventLogs()) attrs.push_back(lg::Any(std::string(kv.key()), kv.value()));
  auto ra = record.LogAttrs();
  attrs.insert(attrs.end(), ra.begin(), ra.end());
  ctx.logger.Log(&ctx.exec, level, "NorvaneRPC Job", std::move(attrs));
}

}  // namespace norvane::rpc
