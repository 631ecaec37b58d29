#pragma once
// Slash-separated paths by lexical rules alone (nothing is asked of the
// disk): the one cleaner every layer uses.

#include <string>
#include <string_view>

namespace norvane::utils::path {

// The shortest equivalent path: redundant separators, "." elements and
// resolvable ".." elements removed; "" -> ".", "a//b/../c/" -> "a/c",
// "/../a" -> "/a" (nothing climbs above the root), "../a" stays "../a".
std::string Clean(std::string_view p);
// Joins non-empty elements with "/" and cleans; "" when both are empty.
std::string Join(std::string_view a, std::string_view b);
// The last element ("." for "", "/" for "/").
std::string Base(std::string_view p);
// All but the last element, cleaned ("." when there is none).
std::string Dir(std::string_view p);

}  // namespace norvane::utils::path
