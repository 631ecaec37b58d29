/*
 * Runs the js peer as a child process and turns its stdout into a list of JSON objects that
 * callers wait on. Start spawns node with its stdin and stdout on pipes, then starts a reader
 * thread that appends each parsed object to lines_ under mu_ and signals cv_. Call and WaitEvent
 * scan that list from its beginning, so an answer that came before the wait began is still found.
 * Entries are never removed, and the end of the child's output sets eof_, which ends the waits
 * early.
 */
#include "js_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace norvane::interop {

namespace json = boost::json;

namespace {
std::string TestPeerDir() { return std::string(NORVANE_SOURCE_DIR) + "/tools/testpeer"; }

// Tries each PATH entry in turn. Empty entries are skipped, so "/usr/bin::/bin" checks two
// folders. The last entry sets end to p.size(), which makes start p.size() + 1 and ends the loop.
bool OnPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p(path);
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    auto dir = p.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}
}  // namespace

std::string JsPeerUnavailableReason() {
  if (!OnPath("node")) return "node is not installed";
  if (!std::filesystem::exists(TestPeerDir() + "/node_modules/libp2p"))
    return "tools/testpeer/node_modules is missing (run `npm ci` in tools/testpeer)";
  return "";
}

std::unique_ptr<JsPeer> JsPeer::Start(std::vector<std::string> extra_args, std::string* error) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. A child holding the write end of
  // its own stdin would never see it end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return nullptr;
  }
  std::vector<std::string> args = {"node", "--import", "./polyfill.mjs", "main.mjs", "--listen",
                                    "/ip4/127.0.0.1/tcp/0"};
  for (auto& a : extra_args) args.push_back(std::move(a));
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change between here and the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 do not carry close-on-exec, so descriptors 0 and 1 survive the exec
  // while the originals close.
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  // The script names in args are relative, so the child has to run in the peer's folder.
  posix_spawn_file_actions_addchdir_np(&fa, TestPeerDir().c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  // While the parent held this write end, the reader would never see end of file after the child
  // exits.
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    *error = "cannot start node";
    return nullptr;
  }
  auto p = std::unique_ptr<JsPeer>(new JsPeer());
  p->pid_ = pid;
  p->stdin_fd_ = in_pipe[1];
  p->stdout_fd_ = out_pipe[0];
  // The descriptors are set before the thread starts because ReadLoop uses them at once. The raw
  // pointer stays valid since the destructor joins the thread.
  p->reader_ = std::thread([raw = p.get()] { raw->ReadLoop(); });

  auto ready = p->WaitEvent(
      [](const json::object& o) {
        auto e = o.if_contains("event");
        return e && e->is_string() && (e->as_string() == "listening" || e->as_string() == "fatal");
      },
      std::chrono::seconds(30));
  // A "fatal" event ends the wait early and its JSON becomes the error text. Returning here
  // destroys p, which also stops the child.
  if (!ready || ready->at("event").as_string() != "listening") {
    *error = ready ? json::serialize(*ready) : "the js peer did not start within 30s";
    return nullptr;
  }
  p->peer_id_ = json::value_to<std::string>(ready->at("peerId"));
  for (const auto& a : ready->at("addrs").as_array()) p->addrs_.push_back(json::value_to<std::string>(a));
  return p;
}

JsPeer::~JsPeer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the peer stops when its stdin ends
  if (pid_ > 0) {
    int status = 0;
    bool done = false;
    // Polls 100 times with 50 ms between, about 5 s in all, before the child is killed.
    for (int i = 0; i < 100 && !done; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) done = true;
      else usleep(50000);
    }
    if (!done) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  // Joined before stdout_fd_ is closed, because the reader may still be reading from it.
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

void JsPeer::ReadLoop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    auto n = read(stdout_fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    // One read may hold several lines or part of one; an unfinished line stays in buf for the next
    // read.
    while ((nl = buf.find('\n')) != std::string::npos) {
      auto line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      boost::system::error_code ec;
      auto v = json::parse(line, ec);
      // Output that is not a JSON object is dropped, so stray log lines do no harm.
      if (ec || !v.is_object()) continue;
      {
        std::lock_guard lk(mu_);
        lines_.push_back(std::move(v.as_object()));
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lk(mu_);
  eof_ = true;
  cv_.notify_all();
}

// Tags the command with a fresh id and waits for the line that carries the same id and an "ok"
// field, so calls from several threads can tell their answers apart.
json::object JsPeer::Call(json::object cmd, std::chrono::seconds limit) {
  std::int64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_id_++;
  }
  cmd["id"] = id;
  auto line = json::serialize(cmd) + "\n";
  std::size_t off = 0;
  while (off < line.size()) {
    auto n = write(stdin_fd_, line.data() + off, line.size() - off);
    if (n <= 0) return json::object{{"ok", false}, {"error", "cannot write to the js peer"}};
    off += static_cast<std::size_t>(n);
  }
  std::unique_lock lk(mu_);
  json::object result;
  bool found = cv_.wait_for(lk, limit, [&] {
    for (const auto& l : lines_) {
      auto v = l.if_contains("id");
      if (v && v->is_int64() && v->as_int64() == id && l.contains("ok")) {
        result = l;
        return true;
      }
    }
    // Checked after the scan, so an answer that arrived just before the output ended is still
    // returned.
    return eof_;
  });
  if (!found || result.empty()) return json::object{{"ok", false}, {"error", "timed out or the js peer ended"}};
  return result;
}

// pred runs with mu_ held, so it must not call back into Call, WaitEvent or Events. The result is
// empty on a timeout or when the output ends without a match.
std::optional<json::object> JsPeer::WaitEvent(const std::function<bool(const json::object&)>& pred,
                                              std::chrono::seconds limit) {
  std::unique_lock lk(mu_);
  std::optional<json::object> hit;
  cv_.wait_for(lk, limit, [&] {
    for (const auto& l : lines_) {
      if (l.contains("event") && pred(l)) {
        hit = l;
        return true;
      }
    }
    return eof_;
  });
  return hit;
}

std::vector<json::object> JsPeer::Events() {
  std::lock_guard lk(mu_);
  std::vector<json::object> out;
  for (const auto& l : lines_)
    if (l.contains("event")) out.push_back(l);
  return out;
}

}  // namespace norvane::interop
