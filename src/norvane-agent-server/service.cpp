/*
 * Manages a per-user systemd unit by keeping its file in one folder and running `systemctl
 * --user`. Install renders the unit, writes the file and then tells systemd about it; Uninstall
 * goes the other way round. The systemctl calls go through Systemctl to the runner given at
 * construction, which by default spawns a real process and collects its output. No state is
 * cached: whether the service is installed is read from the disk, and whether it runs is asked of
 * systemd, on each call.
 */
#include "norvane-agent-server/service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "agent/config/config_path.hpp"

extern char** environ;

namespace norvane::agent_server {

namespace {

using utils::Error;
using utils::Fail;
using utils::Result;

// Enough for any systemctl message; the rest is read and dropped.
constexpr std::size_t kMaxCommandOutput = 64 * 1024;

std::string UnitFileName() { return std::string(kServiceName) + ".service"; }

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Creates each missing level in turn, as mkdir makes one at a time: for "/home/u/.config" it tries
// "/home", "/home/u" and then the whole path. Searching from pos + 1 steps over the leading slash.
// Levels that exist keep the mode they have.
Result<void> MakeDirs(const std::string& dir) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    // What the agent makes under the home is its user's alone.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir", partial, errno));
  }
  return {};
}

// Strips the end only. Status compares whole words, so the newline systemctl prints has to go
// first.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// A command that ran and ended badly is still a result, with its status in exit_code; failure here
// means that it could not be started or waited for.
Result<CommandOutput> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("no command to run");
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child. The copies made on 1 and 2
  // below do not carry the flag, so they survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", argv[0], errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // A command that asks for input meets end of file instead of waiting at the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn; the cast only meets the C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Fail(Error::New(fmt::format("cannot run {}: {}", argv[0], std::strerror(rc))));
  }

  CommandOutput out;
  char buf[4096];
  // End of file comes once no write end is open, so the parent's copy had to be closed first.
  // Reading goes on past the limit because a child facing a full pipe would block. With 65000
  // bytes held and 4096 read, room is 536 and the rest is dropped.
  while (true) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t room = kMaxCommandOutput - std::min(out.output.size(), kMaxCommandOutput);
    out.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(fds[0]);
  int status = 0;
  // Waiting comes after the output is drained: the other order could leave the child stuck on a
  // full pipe and this call stuck on the child.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(SysError("wait", argv[0], errno));
  }
  // Follows the shell's convention for a death by signal: SIGTERM (15) gives 143.
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return out;
}

// Relative values of either variable are passed over, since the result would then depend on the
// working directory. The password entry is asked last, for sessions without a usable HOME.
Result<std::string> DefaultUserUnitDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::string(xdg) + "/systemd/user";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    home = pw->pw_dir;
  } else {
    return Fail("cannot find the home directory for the per-user service");
  }
  return home + "/.config/systemd/user";
}

Result<void> WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode) {
  return agent::paths::ReplaceFile(path, data, mode);
}

// Touches neither disk nor systemd; the folder is made by Install when it is missing.
SystemdUserService::SystemdUserService(std::string unit_dir, CommandRunner runner)
    : unit_dir_(std::move(unit_dir)), runner_(std::move(runner)) {}

std::string SystemdUserService::UnitPath() const { return unit_dir_ + "/" + UnitFileName(); }

// With check set, a non-zero exit becomes an error carrying the command and its trimmed output;
// without it, the caller judges exit_code. A runner that fails is an error either way.
Result<CommandOutput> SystemdUserService::Systemctl(std::vector<std::string> args, bool check) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = runner_(argv);
  if (!out) return Fail(out.error());
  if (check && out->exit_code != 0) {
    std::string cmd = "systemctl --user";
    for (const auto& a : args) cmd += " " + a;
    std::string text = Trimmed(out->output);
    return Fail(Error::New(fmt::format("{} failed (exit status {}){}{}", cmd, out->exit_code, text.empty() ? "" : ": ",
                                       text)));
  }
  return out;
}

Result<void> SystemdUserService::RequireInstalled() const {
  struct stat st {};
  if (::stat(UnitPath().c_str(), &st) == 0) return {};
  if (errno == ENOENT) return Fail(fmt::format("the {} service is not installed", kServiceName));
  return Fail(SysError("stat", UnitPath(), errno));
}

// lstat looks at the entry itself, so a link whose target is gone counts as installed here, while
// RequireInstalled follows the link and says it is not.
Result<bool> SystemdUserService::Installed() {
  struct stat st {};
  if (::lstat(UnitPath().c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(SysError("stat", UnitPath(), errno));
}

Result<UnitSpec> SystemdUserService::InstalledUnit() {
  if (auto r = RequireInstalled(); !r) return Fail(r.error());
  int fd = ::open(UnitPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", UnitPath(), errno));
  std::string text;
  char buf[4096];
  // The limit is tested before each read, so the text may pass it by less than one buffer.
  while (text.size() < kMaxCommandOutput) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ParseUnit(text);
}

Result<void> SystemdUserService::Install(const UnitSpec& unit) {
  const std::string path = UnitPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    return Fail(fmt::format("the {} service is already installed ({}); uninstall it first", kServiceName, path));
  // Rendered before any folder is made, so a spec that cannot be rendered leaves the disk as it
  // was.
  auto text = RenderUnit(unit);
  if (!text) return Fail(text.error());
  if (auto r = MakeDirs(unit_dir_); !r) return r;
  if (auto r = WriteFileAtomically(path, *text, 0644); !r) return r;
  // The reload makes systemd read the new file before enable names it. A failed reload skips
  // enable and keeps its own error. Nothing here starts the service.
  auto enabled = Systemctl({"daemon-reload"}, true);
  if (enabled) enabled = Systemctl({"enable", UnitFileName()}, true);
  if (!enabled) {
    // A unit systemd was never told about is not left behind half installed.
    ::unlink(path.c_str());
    (void)Systemctl({"daemon-reload"}, false);
    return Fail(enabled.error());
  }
  return {};
}

// The unit is disabled while its file still exists. If that fails the file stays, so the call can
// be repeated.
Result<void> SystemdUserService::Uninstall() {
  if (auto r = RequireInstalled(); !r) return r;
  // --now stops a running agent too: without it the agent would go on
  // serving the folder until the next reboot while status said "not
  // installed".
  if (auto r = Systemctl({"disable", "--now", UnitFileName()}, true); !r) return Fail(r.error());
  // A file that has vanished in the meantime is as good as removed.
  if (::unlink(UnitPath().c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", UnitPath(), errno));
  if (auto r = Systemctl({"daemon-reload"}, true); !r) return Fail(r.error());
  return {};
}

// Start, Stop and Restart do not look for the file first; a missing unit shows up as systemctl's
// own error.
Result<void> SystemdUserService::Start() {
  if (auto r = Systemctl({"start", UnitFileName()}, true); !r) return Fail(r.error());
  return {};
}

Result<void> SystemdUserService::Stop() {
  if (auto r = Systemctl({"stop", UnitFileName()}, true); !r) return Fail(r.error());
  return {};
}

Result<void> SystemdUserService::Restart() {
  if (auto r = Systemctl({"restart", UnitFileName()}, true); !r) return Fail(r.error());
  return {};
}

// States without a word of their own here, such as "deactivating" or a plain first "activating",
// come back as kUnknown.
Result<ServiceStatus> SystemdUserService::Status() {
  if (auto r = RequireInstalled(); !r) return Fail(r.error());
  // is-active answers with a non-zero status for anything but "active"; the
  // word it prints is what counts.
  auto out = Systemctl({"is-active", UnitFileName()}, false);
  if (!out) return Fail(out.error());
  const std::string word = Trimmed(out->output);
  if (word == "active") return ServiceStatus::kRunning;
  if (word == "inactive") return ServiceStatus::kStopped;
  if (word == "failed") return ServiceStatus::kFailed;
  if (word == "activating") {
    // Between two runs after a failure the unit is "activating" in the
    // sub-state "auto-restart"; a first start is "activating" too.
    auto sub = Systemctl({"show", "--property=SubState", "--value", UnitFileName()}, false);
    // A failed query is not passed on; the state merely stays kUnknown.
    if (sub && Trimmed(sub->output) == "auto-restart") return ServiceStatus::kRestarting;
  }
  return ServiceStatus::kUnknown;
}

}  // namespace norvane::agent_server
