#include "norvane-rpc/finished_store.hpp"

#include "utils/log/value.hpp"

namespace norvane::rpc {

namespace lg = utils::log;

FinishedJobs::FinishedJobs(std::size_t max_size, std::chrono::nanoseconds ttl, lg::Logger logger)
    : max_size_(max_size), ttl_(ttl), logger_(std::move(logger)) {}

void FinishedJobs::EvictLocked(std::list<Entry>::iterator it, const char* reason, std::vector<Evicted>& out) {
  out.push_back(Evicted{it->id, it->job, reason});
  index_.erase(it->id);
  list_.erase(it);
}

bool FinishedJobs::Set(const std::string& id, JobPtr job) {
  std::vector<Evicted> ev;
  {
    std::lock_guard lk(mu_);
    if (shut_down_) return false;
    auto now = utils::Clock::now();
    // Expire from the least recent end.
    while (!list_.empty() && now - list_.back().stored_at > ttl_) EvictLocked(std::prev(list_.end()), "Expired", ev);
    if (auto it = index_.find(id); it != index_.end()) {
      it->second->job = std::move(job);
      it->second->stored_at = now;
      list_.splice(list_.begin(), list_, it->second);
    } else {
      if (max_size_ > 0 && list_.size() >= max_size_) EvictLocked(std::prev(list_.end()), "Dropped", ev);
      list_.push_front(Entry{id, std::move(job), now});
      index_[id] = list_.begin();
    }
  }
  Notify(ev);
  return true;
}

std::optional<JobPtr> FinishedJobs::Peek(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second->job;
}

bool FinishedJobs::Delete(const std::string& id) {
  std::vector<Evicted> ev;
  {
    std::lock_guard lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    EvictLocked(it->second, "Deleted", ev);
  }
  Notify(ev);
  return true;
}

std::vector<std::string> FinishedJobs::Keys() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(list_.size());
  for (const auto& e : list_) out.push_back(e.id);
  return out;
}

std::size_t FinishedJobs::Len() const {
  std::lock_guard lk(mu_);
  return list_.size();
}

void FinishedJobs::Shutdown() {
  std::lock_guard lk(mu_);
  shut_down_ = true;
}

void FinishedJobs::Notify(const std::vector<Evicted>& ev) {
  if (ev.empty() || !logger_.Enabled(nullptr, lg::LevelDebug)) return;
  auto len = static_cast<std::int64_t>(Len());
  for (const auto& e : ev) {
    auto rec = e.job->Record();
    auto since = rec.started_at ? utils::Clock::now() - *rec.started_at : std::chrono::nanoseconds(0);
    logger_.Debug("Finished Job cache eviction", lg::String("job_id", e.id), lg::String("job", rec.job),
                  lg::Duration("since", std::chrono::duration_cast<std::chrono::nanoseconds>(since)),
                  lg::Int("len", len), lg::String("reason", e.reason));
  }
}

}  // namespace norvane::rpc
