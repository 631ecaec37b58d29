#include "agent/config/config_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <unistd.h>

#include <vector>

namespace norvane::agent::paths {

std::pair<std::string, std::string> Split(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash + 1)), std::string(path.substr(slash + 1))};
}

std::string Ext(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

utils::Result<std::string> Abs(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Clean(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return utils::Fail(SystemError("getwd", "", errno));
    buf.resize(buf.size() * 2);
  }
  return Join(buf.data(), path);
}

utils::Error SystemError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  if (path.empty()) return utils::Error::New(fmt::format("{}: {}", op, reason));
  return utils::Error::New(fmt::format("{} {}: {}", op, path, reason));
}

utils::Error Joined(std::string text, utils::Error cause) {
  return utils::Join({utils::Error::New(std::move(text)), std::move(cause)});
}

// Replaces the file at path with bytes as one step: the bytes go to a new
// file beside it, which is synced and renamed over the old one, so a full
// disk or a crash part-way leaves the old file whole (it may hold the only
// copy of the agent's key). A symbolic link at path is kept: its target is
// replaced. mode is the new file's (the umask applies).
utils::Result<void> ReplaceFile(const std::string& path, std::string_view bytes, unsigned mode) {
  std::string target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      char* real = ::realpath(path.c_str(), nullptr);
      if (!real) return utils::Fail(SystemError("open", path, errno));
      target = real;
      ::free(real);
      if (::stat(target.c_str(), &st) != 0) return utils::Fail(SystemError("open", path, errno));
    }
    if (S_ISDIR(st.st_mode)) return utils::Fail(SystemError("open", path, EISDIR));
  }
  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp;
  int fd = -1;
  for (unsigned attempt = 0; fd < 0; ++attempt) {
    tmp = fmt::format("{}/.{}.{}-{}.tmp", dir, base, ::getpid(), attempt);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Errors name the file the user knows, not the temporary one.
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return utils::Fail(SystemError("open", path, errno));
  }
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return utils::Fail(SystemError(op, path, err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return utils::Fail(SystemError("close", path, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return utils::Fail(SystemError("rename", path, err));
  }
  // The rename itself survives a crash only once the directory is synced.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace norvane::agent::paths
