/*
 * Serves a JSON snapshot over a Unix socket and reads it back as a client. Start prepares the
 * folder and the socket, then hands the listening descriptor to a StatusServer, whose thread
 * answers one client at a time until the destructor wakes it. ReadStatus is the other end, and
 * Start uses it too, to tell a live owner of the path from a dead one. Both ends check the peer's
 * uid, and a newline marks a complete answer.
 */
#include "norvane-agent-server/status_socket.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace norvane::server {

namespace {

using utils::Fail;
using utils::Result;

constexpr std::size_t kMaxStatus = 256 * 1024;
constexpr int kClientTimeoutMs = 2000;

std::string Sys(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// The terminating NUL must fit as well: Linux gives sun_path 108 bytes, so 107 characters is the
// longest path.
Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return Fail(fmt::format("the status socket path is too long: {}", path));
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// The kernel supplies these credentials, so the peer cannot choose them. A failed query counts as
// a stranger.
bool PeerIsMe(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// send may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a client
// that hung up into an error here instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::string> StatusSocketPath() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (!rt || rt[0] != '/') return Fail("XDG_RUNTIME_DIR is not set: the status socket has no place");
  return std::string(rt) + "/norvane-agent/" + std::string(kStatusSocketName);
}

Result<std::unique_ptr<StatusServer>> StatusServer::Start(const std::string& path, SnapshotFn snapshot) {
  const auto slash = path.rfind('/');
  // For "/run/user/1000/norvane-agent/status.sock" this is "/run/user/1000/norvane-agent". Only
  // that last folder is created; its parent must exist.
  const std::string dir = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Sys("mkdir", dir, errno));
  struct stat st {};
  // lstat does not follow a link, so a symlink in the folder's place fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Sys("stat", dir, errno));
  // A folder someone else made, or one others may enter, could hold a
  // socket that is not ours.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return Fail(fmt::format("{} must be a folder of this user's that no one else can open (mode 0700)", dir));

  auto addr = Address(path);
  if (!addr) return Fail(addr.error());
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(fmt::format("{} exists and is not a socket", path));
    // Left by an agent that ended without cleaning up, or held by one that
    // runs: only a dead one's is taken over.
    if (auto r = ReadStatus(path); r || r.error().kind != StatusReadFailure::kNotRunning)
      return Fail(fmt::format("another norvane-agent of this user answers on {}", path));
    ::unlink(path.c_str());
  }
  // Non-blocking, so that accept returns at once if the client poll announced has already gone.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Sys("socket", path, errno));
  // Created 0600 from the start: the umask covers the window before chmod.
  const mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  // Saved at once, as the calls that follow may overwrite errno.
  int err = errno;
  ::umask(old);
  if (rc != 0) {
    ::close(fd);
    return Fail(Sys("bind", path, err));
  }
  // Until listen succeeds a connection is refused, so the mode is settled before the first client
  // can get in.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Sys("listen", path, err));
  }
  return std::unique_ptr<StatusServer>(new StatusServer(path, fd, std::move(snapshot)));
}

StatusServer::StatusServer(std::string path, int fd, SnapshotFn snapshot)
    : path_(std::move(path)), listen_fd_(fd), snapshot_(std::move(snapshot)) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  // Started last, when the descriptors and the snapshot function that Serve uses are in place.
  thread_ = std::thread([this] { Serve(); });
}

// The thread is joined before the descriptors are closed, because Serve polls them until it
// returns.
StatusServer::~StatusServer() {
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::unlink(path_.c_str());
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void StatusServer::Serve() {
  while (true) {
    // Filled afresh each round with revents at zero, so a poll interrupted by a signal finds
    // nothing ready and simply goes round again.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 200);
    if (n < 0 && errno != EINTR) return;
    // Looked at before the listener, so a stop wins over a client that is waiting.
    if (wake_[0] >= 0 && (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The socket's mode already keeps others out; the uid check holds even
    // when someone loosened it.
    if (PeerIsMe(c)) {
      // Accepted sockets block, and this one thread serves everybody: a client that does not read
      // may hold up a send for one second, after which it is dropped.
      timeval tv{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // The snapshot is taken on this thread, so the function must be fit to run beside the rest
      // of the agent. JSON escapes line breaks inside strings, which leaves the final newline as
      // the only one.
      std::string line = boost::json::serialize(snapshot_()) + "\n";
      (void)WriteAll(c, line);
    }
    ::close(c);
  }
}

std::expected<std::string, StatusReadError> ReadStatus(const std::string& path) {
  auto fail = [](StatusReadFailure k, std::string m) { return std::unexpected(StatusReadError{k, std::move(m)}); };
  auto addr = Address(path);
  if (!addr) return fail(StatusReadFailure::kOther, addr.error().Message());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(StatusReadFailure::kOther, Sys("socket", path, errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int err = errno;
    ::close(fd);
    // No file, a file nobody listens on, or a path that leads through a non-folder: no agent is
    // there. Start removes an old socket on this answer alone, so any doubtful error must stay
    // kOther.
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR)
      return fail(StatusReadFailure::kNotRunning, Sys("connect", path, err));
    return fail(StatusReadFailure::kOther, Sys("connect", path, err));
  }
  if (!PeerIsMe(fd)) {
    ::close(fd);
    return fail(StatusReadFailure::kOther, fmt::format("{} is answered by another user's process", path));
  }
  std::string text;
  // One deadline for the whole answer, not for each read: if 1500 ms have passed, the next poll
  // waits 500 ms at most. A peer sending a byte at a time cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientTimeoutMs);
  char buf[8192];
  while (text.size() < kMaxStatus) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    if (text.back() == '\n') break;
  }
  ::close(fd);
  // An answer cut short by the deadline, the size limit or a closed connection lacks the newline
  // and is refused, so callers do not get half a JSON text.
  if (text.empty() || text.back() != '\n')
    return fail(StatusReadFailure::kOther, fmt::format("no status came from {}", path));
  text.pop_back();
  return text;
}

}  // namespace norvane::server
