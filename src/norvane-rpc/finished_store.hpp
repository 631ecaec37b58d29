#pragma once
// The finished-jobs store: bounded by count (least recently stored goes first,
// reason "Dropped") and by age (one hour since stored, "Expired"), with an
// eviction line "Finished Job cache eviction" for each job that leaves it.

#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "norvane-rpc/job.hpp"
#include "utils/log/logger.hpp"

namespace norvane::rpc {

class FinishedJobs {
 public:
  FinishedJobs(std::size_t max_size, std::chrono::nanoseconds ttl, utils::log::Logger logger);

  // False once the store has been shut down.
  bool Set(const std::string& id, JobPtr job);
  // A lookup that neither refreshes nor expires.
  std::optional<JobPtr> Peek(const std::string& id) const;
  bool Delete(const std::string& id);
  std::vector<std::string> Keys() const;
  std::size_t Len() const;
  void Shutdown();

 private:
  struct Entry {
    std::string id;
    JobPtr job;
    utils::TimePoint stored_at;
  };
  struct Evicted {
    std::string id;
    JobPtr job;
    const char* reason;
  };
  void EvictLocked(std::list<Entry>::iterator it, const char* reason, std::vector<Evicted>& out);
  void Notify(const std::vector<Evicted>& ev);

  mutable std::mutex mu_;
  std::list<Entry> list_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t max_size_;
  std::chrono::nanoseconds ttl_;
  bool shut_down_ = false;
  utils::log::Logger logger_;
};

}  // namespace norvane::rpc
