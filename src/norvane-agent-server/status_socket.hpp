#pragma once
// The running agent's live status, for `norvane-agent status`: a local
// stream socket under $XDG_RUNTIME_DIR/norvane-agent/ that only the agent's
// own user can open (folder 0700, socket 0600, and the peer's uid checked on
// every connection). A client connects and reads one JSON line; nothing is
// read from it.

#include <boost/json/object.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "utils/error.hpp"

namespace norvane::server {

inline constexpr std::string_view kStatusSocketName = "status.sock";

// $XDG_RUNTIME_DIR/norvane-agent/status.sock; fails without an absolute
// XDG_RUNTIME_DIR.
utils::Result<std::string> StatusSocketPath();

class StatusServer {
 public:
  using SnapshotFn = std::function<boost::json::object()>;

  // Makes the folder (0700; an existing one must be this user's and closed
  // to others), takes the socket path over from a dead agent (a live one
  // keeps it: the start fails), and answers from a thread of its own.
  static utils::Result<std::unique_ptr<StatusServer>> Start(const std::string& path, SnapshotFn snapshot);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  const std::string& Path() const { return path_; }

 private:
  StatusServer(std::string path, int fd, SnapshotFn snapshot);
  void Serve();

  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  SnapshotFn snapshot_;
  std::thread thread_;
};

// Why a status could not be read: no agent answers (kNotRunning) or
// something else went wrong.
enum class StatusReadFailure { kNotRunning, kOther };
struct StatusReadError {
  StatusReadFailure kind;
  std::string message;
};

// Connects to path and reads the JSON line (bounded, 2 s at most). The
// answering process must run as this user.
std::expected<std::string, StatusReadError> ReadStatus(const std::string& path);

}  // namespace norvane::server
