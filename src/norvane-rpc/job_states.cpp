/*
 * Holds a job in one of three places as it advances: the waiting queue, the in-progress map or the
 * finished store. Enqueue puts it in the queue and in a separate hand-off from which workers
 * receive; MarkInProgress and MoveToFinished then carry it onward. Those moves take lock_
 * exclusively while lookups share it, so a reader doesn't catch a job between two places. lock_ is
 * taken before the locks of the queues and of the map, and that order must be kept.
 */
#include <fmt/format.h>

#include "norvane-rpc/finished_store.hpp"
#include "norvane-rpc/job_processor.hpp"

namespace norvane::rpc {

namespace lg = utils::log;

// The error is built on the first call, which the language makes thread-safe, and shared by later
// calls.
const Error& MaximumJobsEnqueued() {
  static const Error e = Error::New("maximum jobs enqueued");
  return e;
}
const Error& JobMissingUUID() {
  static const Error e = Error::New("job is missing a uuid");
  return e;
}
const Error& ErrNotFound() {
  static const Error e = Error::New("not found");
  return e;
}

// ---- JobQueue ------------------------------------------------------------

Result<void> JobQueue::Push(JobPtr job) {
  std::unique_lock lk(mu_);
  // The bound is checked under the same lock as the insertion, so concurrent pushes can't exceed
  // it.
  if (list_.size() >= max_length_) return utils::Fail(MaximumJobsEnqueued());
  auto id = job->Id();
  list_.push_back(std::move(job));
  // List iterators stay valid while other elements come and go, which lets the index store them.
  // Ids must be unique, since the index has one entry per id.
  index_[id] = std::prev(list_.end());
  return {};
}

std::optional<JobPtr> JobQueue::Pop() {
  std::unique_lock lk(mu_);
  if (list_.empty()) return std::nullopt;
  // Copied so that the job, and the id used on the next line, survive the removal from the list.
  JobPtr j = list_.front();
  index_.erase(j->Id());
  list_.pop_front();
  return j;
}

std::optional<JobPtr> JobQueue::Peek() const {
  std::shared_lock lk(mu_);
  if (list_.empty()) return std::nullopt;
  return list_.front();
}

std::optional<JobPtr> JobQueue::Get(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return *it->second;
}

bool JobQueue::Delete(const std::string& id) {
  std::unique_lock lk(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  // The list entry goes first because its iterator is read from the index entry.
  list_.erase(it->second);
  index_.erase(it);
  return true;
}

std::size_t JobQueue::Len() const {
  std::shared_lock lk(mu_);
  return list_.size();
}

QueueIterator JobQueue::Iterate() const {
  // Each step takes the shared lock once; the walk ends when the job it
  // stands on has been removed in the meantime.
  auto cur = std::make_shared<std::optional<std::string>>();
  auto started = std::make_shared<bool>(false);
  // Position is kept as the id of the last job returned, since a list iterator could dangle
  // between calls. The state is shared among copies of the iterator, and the queue must outlive
  // them.
  return QueueIterator([this, cur, started]() -> std::optional<JobPtr> {
    std::shared_lock lk(mu_);
    std::list<JobPtr>::const_iterator it;
    if (!*started) {
      *started = true;
      it = list_.begin();
    } else {
      // No id after the start means the walk has ended; later calls stay at the end even if jobs
      // were added since.
      if (!*cur) return std::nullopt;
      auto found = index_.find(**cur);
      if (found == index_.end()) {
        cur->reset();
        return std::nullopt;
      }
      // In a queue A, B, C, after A was returned, this finds A again and steps to B.
      it = std::next(std::list<JobPtr>::const_iterator(found->second));
    }
    if (it == list_.end()) {
      cur->reset();
      return std::nullopt;
    }
    *cur = (*it)->Id();
    return *it;
  });
}

std::vector<JobPtr> JobQueue::Snapshot() const {
  std::shared_lock lk(mu_);
  return {list_.begin(), list_.end()};
}

// ---- ChannelQueue --------------------------------------------------------

Result<void> ChannelQueue::Push(JobPtr job) {
  // Held across both insertions, so the queue and the hand-off get jobs in the same order.
  std::lock_guard lk(mu_);
  // Never wait for room: a full hand-off refuses the job like a full queue.
  if (handoff_.size() >= limit_) return utils::Fail(MaximumJobsEnqueued());
  // A refusal by the queue leaves the hand-off untouched. The job is copied here because the
  // hand-off needs it next.
  if (auto r = queue_.Push(job); !r) return r;
  handoff_.push_back(std::move(job));
  cv_.notify_one();
  return {};
}

std::optional<JobPtr> ChannelQueue::Receive(const utils::Context& ctx) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !handoff_.empty() || ctx.Done(); });
  // The end of ctx wins over waiting jobs, which stay in the hand-off. A received job remains in
  // the queue until MarkInProgress, so it can still be found by id.
  if (ctx.Done()) return std::nullopt;
  JobPtr j = std::move(handoff_.front());
  handoff_.pop_front();
  return j;
}

void ChannelQueue::WakeAll() {
  // Taking the lock orders the wake-up after a waiter's check.
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

std::size_t ChannelQueue::HandOffLen() const {
  std::lock_guard lk(mu_);
  return handoff_.size();
}

// ---- JobStates -----------------------------------------------------------

class JobStates::FinishedStore : public FinishedJobs {
  using FinishedJobs::FinishedJobs;
};

JobStates::JobStates(std::size_t queue_limit, std::size_t finished_limit, lg::Logger logger,
                     std::chrono::nanoseconds finished_ttl)
    : enqueued_(queue_limit == 0 ? 10 : queue_limit), logger_(std::move(logger)) {
  // Created in the body because finished_ is declared before logger_; in the initializer list it
  // would be built while logger_ was not yet initialized.
  finished_ = std::make_unique<FinishedStore>(finished_limit == 0 ? 100 : finished_limit, finished_ttl, logger_);
}

JobStates::~JobStates() { Shutdown(); }

std::size_t JobStates::FinishedLen() const { return finished_->Len(); }

Result<void> JobStates::Enqueue(JobPtr job) {
  // Lookups and moves all go by id, so a job without one is refused.
  if (job->Id().empty()) return utils::Fail(JobMissingUUID());
  std::unique_lock lk(lock_);
  return enqueued_.Push(std::move(job));
}

void JobStates::MarkInProgress(const JobPtr& job) {
  std::unique_lock lk(lock_);
  enqueued_.Queue().Delete(job->Id());
  std::lock_guard ilk(in_progress_mu_);
  in_progress_[job->Id()] = job;
}

void JobStates::MoveToFinished(const JobPtr& job) {
  std::unique_lock lk(lock_);
  {
    std::lock_guard ilk(in_progress_mu_);
    in_progress_.erase(job->Id());
  }
  // If the store refuses, an entry under the same id is dropped and the insertion tried once more
  // before falling back to the log.
  if (finished_->Set(job->Id(), job)) return;
  finished_->Delete(job->Id());
  if (finished_->Set(job->Id(), job)) return;
  // The store was shut down (jobs still finishing after Run ended): the
  // record must not vanish silently.
  auto rec = job->ToResponse();
  auto text = rec.MarshalJSON();
  logger_.Error("Finished job not stored: finished jobs store is shut down", lg::String("job_id", job->Id()),
                lg::String("job", rec.job), lg::String("status", rec.status),
                lg::String("record", text ? *text : text.error().Message()));
}

// Searches in the order in which a job advances; the shared lock holds off moves until the search
// is over.
std::optional<JobPtr> JobStates::Get(const std::string& id) const {
  std::shared_lock lk(lock_);
  if (auto j = enqueued_.Queue().Get(id)) return j;
  {
    std::lock_guard ilk(in_progress_mu_);
    if (auto it = in_progress_.find(id); it != in_progress_.end()) return it->second;
  }
  return finished_->Peek(id);
}

bool JobStates::Cancel(const std::string& id, Error cause) {
  std::shared_lock lk(lock_);
  JobPtr job;
  {
    std::lock_guard ilk(in_progress_mu_);
    if (auto it = in_progress_.find(id); it != in_progress_.end()) job = it->second;
  }
  if (!job) {
    if (auto q = enqueued_.Queue().Get(id)) job = *q;
  }
  if (!job) return false;
  // lock_ is still held in shared mode, so nothing that runs on this thread as part of the cancel
  // may take it exclusively.
  job->Cancel(std::move(cause));
  return true;
}

// Stops at the first place that has the id. For an in-progress job only the map entry goes; the
// run itself isn't canceled.
bool JobStates::Delete(const std::string& id) {
  std::unique_lock lk(lock_);
  if (enqueued_.Queue().Delete(id)) return true;
  {
    std::lock_guard ilk(in_progress_mu_);
    if (in_progress_.erase(id) > 0) return true;
  }
  return finished_->Delete(id);
}

QueueIterator JobStates::EnqueuedJobs() const { return enqueued_.Queue().Iterate(); }

QueueIterator JobStates::InProgressJobs() const {
  auto ids = std::make_shared<std::vector<std::string>>();
  auto pos = std::make_shared<std::size_t>(0);
  auto started = std::make_shared<bool>(false);
  // The ids are collected on the first call, in no particular order, so jobs started later aren't
  // visited. Each step looks its job up again, and the walk ends for good at the first id that has
  // left the map.
  return QueueIterator([this, ids, pos, started]() -> std::optional<JobPtr> {
    std::lock_guard ilk(in_progress_mu_);
    if (!*started) {
      *started = true;
      for (const auto& [id, j] : in_progress_) ids->push_back(id);
    }
    if (*pos >= ids->size()) return std::nullopt;
    auto it = in_progress_.find((*ids)[(*pos)++]);
    if (it == in_progress_.end()) {
      *pos = ids->size();
      return std::nullopt;
    }
    return it->second;
  });
}

QueueIterator JobStates::FinishedJobs() const {
  auto ids = std::make_shared<std::vector<std::string>>();
  auto pos = std::make_shared<std::size_t>(0);
  auto started = std::make_shared<bool>(false);
  // Follows the same scheme with the store's keys: the first key that no longer yields a job ends
  // the walk.
  return QueueIterator([this, ids, pos, started]() -> std::optional<JobPtr> {
    if (!*started) {
      *started = true;
      *ids = finished_->Keys();
    }
    if (*pos >= ids->size()) return std::nullopt;
    auto j = finished_->Peek((*ids)[(*pos)++]);
    if (!j) *pos = ids->size();
    return j;
  });
}

// Run, the processor's Shutdown and the destructor can each get here, so the store has to accept
// repeated calls.
void JobStates::Shutdown() { finished_->Shutdown(); }

}  // namespace norvane::rpc
