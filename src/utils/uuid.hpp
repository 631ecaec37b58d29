#pragma once
#include <string>

namespace norvane::utils {

// A new identifier: the first 15 hex digits of a random version-4 UUID
// without hyphens (so the 13th digit is always "4"). Used for job, transfer,
// request and error-instance identifiers.
std::string UUID();

// A full random version-4 UUID in its 36-character form.
std::string UUIDv4();

}  // namespace norvane::utils
