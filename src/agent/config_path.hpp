#pragma once
// Lexical path handling for configuration files and the root, with the
// semantics the configuration's messages and candidate lists rely on: "/"
// separators, cleaning that removes redundant separators, "." and resolvable
// ".." elements, and system errors worded as "op path: reason".

#include <string>
#include <string_view>
#include <utility>

#include "utils/error.hpp"

namespace norvane::agent::paths {

// The shortest equivalent path by lexical processing; "" becomes ".".
std::string Clean(std::string_view path);
// Everything up to and including the last "/", and the rest.
std::pair<std::string, std::string> Split(std::string_view path);
// Joins non-empty elements with "/" and cleans the result; "" when all are empty.
std::string Join(std::string_view a, std::string_view b);
// The extension of the last element, from its last dot ("" when none).
std::string Ext(std::string_view path);
// Absolute and cleaned, against the current working directory.
utils::Result<std::string> Abs(std::string_view path);

// "op path: reason" for an errno value, the reason in lower case
// ("open /x: no such file or directory").
utils::Error SystemError(std::string_view op, std::string_view path, int err);

}  // namespace norvane::agent::paths
