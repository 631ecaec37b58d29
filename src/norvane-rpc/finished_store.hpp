#pragma once
// The finished-jobs store: a TLRU under the LRI policy, bounded by count
// (least recently stored goes first, "Dropped") and by age (one hour since
// stored, "Expired"), whose lookups never refresh or expire. A logging task
// drains its eviction notices and writes "Finished Job cache eviction".

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "norvane-rpc/job.hpp"
#include "utils/log/logger.hpp"
#include "utils/tlru/tlru.hpp"

namespace norvane::rpc {

class FinishedJobs {
 public:
  // Eviction notices the logging task may lag behind by.
  static constexpr std::size_t kEvictionBuffer = 64;

  FinishedJobs(std::size_t max_size, std::chrono::nanoseconds ttl, utils::log::Logger logger);
  ~FinishedJobs();
  FinishedJobs(const FinishedJobs&) = delete;
  FinishedJobs& operator=(const FinishedJobs&) = delete;

  // False once the store has been shut down.
  bool Set(const std::string& id, JobPtr job);
  // A lookup that neither refreshes nor expires.
  std::optional<JobPtr> Peek(const std::string& id) const;
  bool Delete(const std::string& id);
  std::vector<std::string> Keys() const;
  std::size_t Len() const;
  // Stops the store (later Sets fail) and ends the logging task.
  void Shutdown();

 private:
  using Cache = utils::tlru::TLRU<JobPtr>;
  std::shared_ptr<utils::tlru::EvictionChannel<JobPtr>> evictions_;
  std::shared_ptr<Cache> cache_;
  utils::log::Logger logger_;
  std::thread eviction_logger_;
};

}  // namespace norvane::rpc
