#pragma once
// Text to values with the spellings and messages the service's own tools use.

#include <string_view>

#include "utils/error.hpp"

namespace norvane::utils {

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts; any
// other text fails with `strconv.ParseBool: parsing "<text>": invalid syntax`.
Result<bool> ParseBool(std::string_view text);

}  // namespace norvane::utils
