/*
 * Splits paths, finds suffixes, resolves relative paths and words errno values as errors. Abs is
 * the one function here that reads the working directory, and both of its successful branches end
 * in Clean or Join, so callers get a cleaned path either way.
 */
#include "agent/config_path.hpp"

#include <cerrno>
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

// Scanning backwards stops at the last "/", so a dot in a directory name is not taken: "/x.d/conf"
// gives "", "a.tar.gz" gives ".gz".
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
    // ERANGE only means the directory's name did not fit, so 4096 bytes become 8192 and the call
    // is repeated; other errors end it.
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

}  // namespace norvane::agent::paths
