#pragma once
// Slash-separated path helpers with the usual lexical rules: Clean resolves
// "." and ".." elements and repeated slashes without touching the disk.

#include <string>
#include <string_view>

namespace norvane::files::pathutil {

// The shortest equivalent path: "" -> ".", "a//b/../c/" -> "a/c",
// "/../a" -> "/a", "../a" stays "../a".
std::string Clean(std::string_view p);
// Joins non-empty elements with "/" and cleans; "" when all are empty.
std::string Join(std::string_view a, std::string_view b);
// The last element ("." for "", "/" for "/").
std::string Base(std::string_view p);
// All but the last element, cleaned ("." when there is none).
std::string Dir(std::string_view p);
// Clean("/" + p): a path that can never climb above "/".
std::string CleanRooted(std::string_view p);
// root joined with p cleaned as if rooted: never above root; root itself for
// "", ".", "/" and anything that climbs to or above it.
std::string JoinConfined(std::string_view root, std::string_view p);
// A name the tree view accepts: relative, slash-separated, no empty, "." or
// ".." element (the single name "." means the root), no NUL byte.
bool ValidPath(std::string_view name);

}  // namespace norvane::files::pathutil
