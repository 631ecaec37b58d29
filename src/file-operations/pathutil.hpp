#pragma once
// Slash-separated job paths kept below a root, by lexical rules alone.

#include <string>
#include <string_view>

#include "utils/path.hpp"

namespace norvane::files::pathutil {

// Clean, Join, Base and Dir as everywhere else.
using utils::path::Base;
using utils::path::Clean;
using utils::path::Dir;
using utils::path::Join;

// Clean("/" + p): a path that can never climb above "/".
std::string CleanRooted(std::string_view p);
// root joined with p cleaned as if rooted: never above root; root itself for
// "", ".", "/" and anything that climbs to or above it.
std::string JoinConfined(std::string_view root, std::string_view p);
// A name the tree view accepts: relative, slash-separated, no empty, "." or
// ".." element (the single name "." means the root), no NUL byte.
bool ValidPath(std::string_view name);

}  // namespace norvane::files::pathutil
