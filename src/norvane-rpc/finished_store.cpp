#include "norvane-rpc/finished_store.hpp"

#include "utils/log/value.hpp"

namespace norvane::rpc {

namespace lg = utils::log;
namespace tlru = utils::tlru;

FinishedJobs::FinishedJobs(std::size_t max_size, std::chrono::nanoseconds ttl, lg::Logger logger)
    : logger_(std::move(logger)) {
  auto config = tlru::Config<JobPtr>{}
                    .WithMaxSize(max_size)
                    .WithTTL(ttl)
                    .WithEvictionPolicy(tlru::EvictionPolicy::LRI)
                    .WithSkipEvictionOnLookup();
  // Eviction notices exist only to be logged at debug level; with a logger
  // that writes no debug lines (its level is fixed) there is no queue and no
  // task, and an eviction costs no thread wake-up.
  if (logger_.Enabled(nullptr, lg::LevelDebug)) {
    // A buffered queue: with an unbuffered one every finished job past the
    // store's capacity waited for a thread rendezvous with the logging task.
    // Notices are still never dropped (a full buffer makes the store wait)
    // and the task drains what is buffered after the queue closes.
    evictions_ = std::make_shared<tlru::EvictionChannel<JobPtr>>(kEvictionBuffer);
    config.WithEvictionChannel(evictions_);
  }
  cache_ = Cache::New(std::move(config));
  if (!evictions_) return;
  // The cache waits for this task to take every notice, so it must keep
  // draining until the channel closes.
  eviction_logger_ = std::thread([this] {
    while (auto ev = evictions_->Receive()) {
      if (!ev->value) continue;
      auto rec = ev->value->Record();
      auto since = rec.started_at ? utils::Clock::now() - *rec.started_at : std::chrono::nanoseconds(0);
      logger_.Debug("Finished Job cache eviction", lg::String("job_id", ev->key), lg::String("job", rec.job),
                    lg::Duration("since", std::chrono::duration_cast<std::chrono::nanoseconds>(since)),
                    lg::Int("len", static_cast<std::int64_t>(cache_->Len())),
                    lg::String("reason", tlru::ReasonText(ev->reason)));
    }
  });
}

FinishedJobs::~FinishedJobs() {
  Shutdown();
  if (eviction_logger_.joinable()) eviction_logger_.join();
}

bool FinishedJobs::Set(const std::string& id, JobPtr job) { return cache_->Set(id, std::move(job)).has_value(); }

std::optional<JobPtr> FinishedJobs::Peek(const std::string& id) const {
  auto e = cache_->Get(id);
  if (!e) return std::nullopt;
  return e->value;
}

bool FinishedJobs::Delete(const std::string& id) {
  if (!cache_->Has(id)) return false;
  cache_->Delete(id);
  return true;
}

std::vector<std::string> FinishedJobs::Keys() const { return cache_->Keys(); }

std::size_t FinishedJobs::Len() const { return cache_->Len(); }

void FinishedJobs::Shutdown() {
  cache_->Shutdown();
  // The cache closes the channel when its sweep stops; close it here too in
  // case the sweep never started (nothing was ever stored).
  if (evictions_) evictions_->Close();
}

}  // namespace norvane::rpc
