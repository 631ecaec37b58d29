#pragma once
// The job processor: registered definitions, a bounded queue of enqueued jobs,
// a dispatcher handing jobs to at most ConcurrentJobs workers, the in-progress
// jobs, and a bounded, time-limited store of finished jobs.

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <thread>
#include <vector>

#include "norvane-rpc/job.hpp"
#include "utils/context.hpp"

namespace norvane::rpc {

const Error& MaximumJobsEnqueued();  // "maximum jobs enqueued"
const Error& JobMissingUUID();       // "job is missing a uuid"
const Error& ErrNotFound();          // "not found"

// A "next" function over jobs.
class QueueIterator {
 public:
  using NextFn = std::function<std::optional<JobPtr>()>;
  explicit QueueIterator(NextFn next) : next_(std::move(next)) {}
  std::optional<JobPtr> Next() { return next_(); }
  void Iterate(const std::function<bool(const JobPtr&)>& visit) {
    while (auto j = next_())
      if (!visit(*j)) return;
  }

 private:
  NextFn next_;
};

// Ordered queue with lookup by identifier.
class JobQueue {
 public:
  explicit JobQueue(std::size_t max_length) : max_length_(max_length) {}
  Result<void> Push(JobPtr job);
  std::optional<JobPtr> Pop();
  std::optional<JobPtr> Peek() const;
  std::optional<JobPtr> Get(const std::string& id) const;
  bool Delete(const std::string& id);
  std::size_t Len() const;
  QueueIterator Iterate() const;
  std::vector<JobPtr> Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::list<JobPtr> list_;
  std::unordered_map<std::string, std::list<JobPtr>::iterator> index_;
  std::size_t max_length_;
};

// The enqueued-jobs store: the ordered queue plus the hand-off the
// dispatcher receives from.
class ChannelQueue {
 public:
  explicit ChannelQueue(std::size_t limit) : queue_(limit), limit_(limit) {}
  Result<void> Push(JobPtr job);
  // Waits for the next job in the hand-off, or for ctx to end (nullopt).
  // The caller calls WakeAll when ctx ends (one registration for a whole
  // pool of receivers instead of one per call).
  std::optional<JobPtr> Receive(const utils::Context& ctx);
  void WakeAll();
  JobQueue& Queue() { return queue_; }
  const JobQueue& Queue() const { return queue_; }
  std::size_t HandOffLen() const;

 private:
  JobQueue queue_;
  std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<JobPtr> handoff_;
};

class JobStates {
 public:
  // A queue limit of 0 means 10; a finished limit of 0 means 100.
  JobStates(std::size_t queue_limit, std::size_t finished_limit, utils::log::Logger logger,
            std::chrono::nanoseconds finished_ttl = std::chrono::hours(1));
  ~JobStates();

  Result<void> Enqueue(JobPtr job);
  // Moves a received job into the in-progress map.
  void MarkInProgress(const JobPtr& job);
  void MoveToFinished(const JobPtr& job);
  std::optional<JobPtr> Get(const std::string& id) const;
  bool Cancel(const std::string& id, Error cause);
  bool Delete(const std::string& id);
  QueueIterator EnqueuedJobs() const;
  QueueIterator InProgressJobs() const;
  QueueIterator FinishedJobs() const;
  void Shutdown();

  ChannelQueue& Enqueued() { return enqueued_; }
  std::size_t FinishedLen() const;

 private:
  mutable std::shared_mutex lock_;
  ChannelQueue enqueued_;
  std::unordered_map<std::string, JobPtr> in_progress_;
  mutable std::mutex in_progress_mu_;
  class FinishedStore;
  std::unique_ptr<FinishedStore> finished_;
  utils::log::Logger logger_;
};

struct LoadOptions {
  std::optional<utils::Context> context;
  JobQueryOptions query;
};
using LoadOption = std::function<void(LoadOptions&)>;
LoadOption LoadWithContext(utils::Context ctx);
LoadOption LoadWithQuery(JobQueryOptions q);

class JobProcessor {
 public:
  // Settings; zero means the default.
  int MaxJobsQueued = 0;
  int MaxJobsQueuedCPUFactor = 0;
  int MaxCompletedJobs = 0;
  int ConcurrentJobs = 0;
  int ConcurrentJobsCPUFactor = 0;
  utils::log::Logger Logger;
  std::shared_ptr<Endpoints> endpoints;
  std::function<Result<JobResponse>(const JobPtr&, const HTTPRequestInfo*)> OnRequestFulfillJob;
  std::function<void(Context&, const JobPtr&)> OnJobPanic;
  std::function<void(Context&, const JobPtr&)> OnJobFinish;
  std::vector<std::string> GlobalJobContextKeys;
  // Time to live of finished jobs (one hour); settable for tests.
  std::chrono::nanoseconds FinishedTTL = std::chrono::hours(1);

  JobProcessor();
  ~JobProcessor();
  JobProcessor(const JobProcessor&) = delete;
  JobProcessor& operator=(const JobProcessor&) = delete;

  // Applies defaults, registers the definitions and builds the stores.
  Result<void> Init(std::vector<JobDefPtr> defs);
  bool Initialized() const { return initialized_; }

  Result<JobDefPtr> FindJob(const Request& r) const;
  // Creates and enqueues a job. On error the partly built job may be returned
  // beside it (see Submit).
  Result<JobPtr> Do(const Request& r);
  // Do, then waits for the outcome within the response time: AsyncWait on
  // a loop of the calling thread's own (blocking; for tests and tools).
  Result<JobPtr> Wait(const utils::Context& ctx, const Request& r);
  // The same for coroutines: never blocks the calling thread.
  boost::asio::awaitable<Result<JobPtr>> AsyncWait(utils::Context ctx, Request r);

  std::optional<JobPtr> Load(const std::string& id, std::vector<LoadOption> opts = {});
  Result<JobPtr> LoadWithError(const std::string& id, std::vector<LoadOption> opts = {});
  // Applies load options to a job without waiting (for coroutine callers
  // that waited themselves).
  JobPtr ApplyPostLoad(JobPtr job, const JobQueryOptions& q);

  bool Cancel(const std::string& id);
  bool CancelWithError(const std::string& id, Error cause);
  bool Delete(const std::string& id);

  QueueIterator EnqueuedJobs() const;
  QueueIterator InProgressJobs() const;
  QueueIterator FinishedJobs() const;

  // The record for an answer, with deferred values resolved.
  Result<JobResponse> Fulfill(const JobPtr& job, const HTTPRequestInfo* req) const;

  // The dispatcher: returns after ctx ended and every running job finished.
  void Run(const utils::Context& ctx);
  // Waits for running jobs; ctx's error when it ends first.
  Result<void> Shutdown(const utils::Context& ctx);

  JobStates& States() { return *states_; }
  int EffectiveConcurrentJobs() const { return ConcurrentJobs; }

 private:
  struct Impl;
  Result<JobPtr> EnqueueJob(const Request& r, const JobDefPtr& def);
  Context InProgressJob(const utils::Context& run_ctx, const JobPtr& job);
  void RunJob(Context ctx, const JobPtr& job);
  JobPtr ApplyLoadOptions(JobPtr job, const std::vector<LoadOption>& opts);

  bool initialized_ = false;
  std::map<std::string, JobDefPtr> defs_;
  std::unique_ptr<JobStates> states_;
  std::unique_ptr<Impl> impl_;
};

// The record of a job with its deferred values computed from endpoints.
Result<JobResponse> FulfillWithEndpoints(const JobPtr& job, const Endpoints& endpoints);

// The status line "NorvaneRPC Job" for a job.
void LogJobStatus(const Context& ctx, const JobResponse& record, int level);
// The job attributes ("job_id", "job", "request-id", global parameter keys).
std::vector<utils::log::Attr> JobAttrs(const JobPtr& job, const std::vector<std::string>& global_keys);

}  // namespace norvane::rpc
