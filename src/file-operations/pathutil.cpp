/*
 * Confines paths by text alone, without asking a file system, so symbolic links are not resolved
 * here.
 */
#include "file-operations/pathutil.hpp"

namespace norvane::files::pathutil {

std::string CleanRooted(std::string_view p) {
  std::string s;
  s.reserve(p.size() + 1);
  s += '/';
  s.append(p);
  return Clean(s);
}

std::string JoinConfined(std::string_view root, std::string_view p) {
  // Cleaning before joining is what confines p: with root "/srv", "../../a" first becomes "/a" and
  // the result is "/srv/a".
  std::string rel = CleanRooted(p);
  if (rel == "/") return Clean(root.empty() ? std::string_view("/") : root);
  std::string s(root.empty() ? std::string_view("/") : root);
  s += rel;
  return Clean(s);
}

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = name.find('/', i);
    std::string_view e = name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // Also rejects a leading, doubled or trailing slash, since each leaves an empty element: "a/"
    // yields "a" and then "".
    if (e.empty() || e == "." || e == "..") return false;
    if (e.find('\0') != std::string_view::npos) return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace norvane::files::pathutil
