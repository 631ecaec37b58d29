#pragma once
// Log levels. A level is a plain integer so that values between the named
// ones stay meaningful ("INFO+2"); the names sit four apart, leaving room for
// such in-between levels.

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace norvane::utils::log {

enum Level : int {
  LevelDebug = -4,
  LevelInfo = 0,
  LevelWarn = 4,
  LevelError = 8,
};

// "DEBUG", "INFO", "WARN", "ERROR"; a level between two names is the lower
// name plus the distance ("INFO+2", "WARN-1" never occurs, "DEBUG-1" does for
// levels below DEBUG).
std::string LevelName(int level);

// Reads a level name as LevelName writes it: a name (any case) optionally
// followed by a signed offset ("info", "WARN+1", "error-2"). Errors read like
// `slog: level string "X": unknown name`.
Result<Level> ParseLevel(std::string_view text);

}  // namespace norvane::utils::log
