/*
 * Handles slash-separated paths as text alone, without looking at the file system. Join and Dir
 * pass their results through Clean, which resolves dots and repeated slashes.
 */
#include "utils/path.hpp"

#include <vector>

namespace norvane::utils::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." kept in a relative path
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Just a real name can be undone by "..". "a/../../b" drops a, keeps the second ".." and
      // gives "../b"; in a rooted path the surplus is dropped, so "/../a" gives "/a".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out;
  out.reserve(p.size());
  if (rooted) out += '/';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s;
  s.reserve(a.size() + 1 + b.size());
  s.append(a).append("/").append(b);
  return Clean(s);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // A path of slashes alone has been cut to one by now.
  if (p == "/") return "/";
  auto k = p.rfind('/');
  if (k != std::string_view::npos) p = p.substr(k + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  auto k = p.rfind('/');
  // The slash is kept so that "/a" gives "/"; without a slash, Clean turns the empty text into
  // ".".
  return Clean(k == std::string_view::npos ? std::string_view() : p.substr(0, k + 1));
}

}  // namespace norvane::utils::path
