#pragma once
// The js-libp2p test peer (tools/testpeer) as a child process: commands go
// to its stdin as JSON lines, results and events come back on its stdout.

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace norvane::interop {

// Why the js peer cannot run here (node or node_modules missing), or "".
std::string JsPeerUnavailableReason();

class JsPeer {
 public:
  // Starts `node main.mjs --listen /ip4/127.0.0.1/tcp/0 extra...` and waits
  // for its "listening" line. nullptr (and a message in *error) on failure.
  static std::unique_ptr<JsPeer> Start(std::vector<std::string> extra_args, std::string* error);
  ~JsPeer();

  const std::string& PeerId() const { return peer_id_; }
  // Listen addresses, each ending in /p2p/<id>.
  const std::vector<std::string>& Addrs() const { return addrs_; }

  // Sends a command and waits for its result line (with "ok"). A result
  // {"ok": false, "error": "timed out"} when none comes in time.
  boost::json::object Call(boost::json::object cmd, std::chrono::seconds limit = std::chrono::seconds(30));

  // Waits for an event line (one with "event") matching pred, looking at every
  // event received since the start.
  std::optional<boost::json::object> WaitEvent(const std::function<bool(const boost::json::object&)>& pred,
                                               std::chrono::seconds limit = std::chrono::seconds(15));
  std::vector<boost::json::object> Events();

 private:
  JsPeer() = default;
  void ReadLoop();

  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<boost::json::object> lines_;
  bool eof_ = false;
  std::int64_t next_id_ = 1;
  std::string peer_id_;
  std::vector<std::string> addrs_;
};

// A string field of a peer's answer ("" when absent or not a string).
inline std::string Str(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
// Whether a peer's answer says "ok": true.
inline bool Ok(const boost::json::object& o) {
  auto* v = o.if_contains("ok");
  return v && v->is_bool() && v->as_bool();
}

}  // namespace norvane::interop
