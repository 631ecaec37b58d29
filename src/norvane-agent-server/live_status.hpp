#pragma once
// What `norvane-agent status` shows of a running agent, filled from the
// outside of the runtime: its connection notifications, the job processor's
// queues and finish hook, and the last error line of its log file.

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent.hpp"
#include "utils/time.hpp"

namespace norvane::server {

class LiveStatus : public std::enable_shared_from_this<LiveStatus> {
 public:
  // Hooks into a after a successful Init (before Run).
  static std::shared_ptr<LiveStatus> Attach(agent::Agent& a, utils::TimePoint started);
  ~LiveStatus();

  boost::json::object Snapshot();

 private:
  explicit LiveStatus(agent::Agent& a, utils::TimePoint started) : agent_(a), started_(started) {}

  agent::Agent& agent_;
  utils::TimePoint started_;
  std::uint64_t notify_ = 0;
  std::mutex mu_;
  std::string since_;  // when the current proxy connection was made
  std::uint64_t connects_ = 0;
  std::uint64_t reconnects_ = 0;
  std::string last_disconnect_at_, last_disconnect_;
  std::uint64_t finished_ = 0, failed_ = 0;
};

// The last line of level ERROR in the JSON-lines log file (its last 64 KiB),
// as {"time", "msg", "error"}; empty when there is none.
boost::json::object LastErrorLine(const std::string& log_file);

// The status as text for a terminal, from the JSON the agent answered.
std::string FormatStatus(const boost::json::object& status);

}  // namespace norvane::server
