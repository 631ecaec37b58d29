#pragma once
// Lexical path handling for configuration files and the root, with the
// semantics the configuration's messages and candidate lists rely on: "/"
// separators, cleaning that removes redundant separators, "." and resolvable
// ".." elements, and system errors worded as "op path: reason".

#include <string>
#include <string_view>
#include <utility>

#include "utils/error.hpp"
#include "utils/path.hpp"

namespace norvane::agent::paths {

// The shortest equivalent path by lexical processing; "" becomes ".".
using utils::path::Clean;
// Everything up to and including the last "/", and the rest.
std::pair<std::string, std::string> Split(std::string_view path);
// Joins non-empty elements with "/" and cleans the result; "" when all are empty.
using utils::path::Join;
// The extension of the last element, from its last dot ("" when none).
std::string Ext(std::string_view path);
// Absolute and cleaned, against the current working directory.
utils::Result<std::string> Abs(std::string_view path);

// "op path: reason" for an errno value, the reason in lower case
// ("open /x: no such file or directory").
utils::Error SystemError(std::string_view op, std::string_view path, int err);
// text, then its cause, as one joined error ("text\ncause").
utils::Error Joined(std::string text, utils::Error cause);

// Replaces the file at path with bytes as one step: the bytes go to a new
// file beside it (created with mode, the umask applies), which is synced and
// renamed over the old one, then the folder is synced. A symbolic link at
// path is kept: its target is replaced. Every file the agent writes for
// itself (configuration copies, the service unit) goes through here.
utils::Result<void> ReplaceFile(const std::string& path, std::string_view bytes, unsigned mode);

}  // namespace norvane::agent::paths
