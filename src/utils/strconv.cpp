/*
 * Turns a boolean word into a value by exact comparison with two fixed lists, so "tRUE", padded or
 * empty text fails.
 */
#include "utils/strconv.hpp"

namespace norvane::utils {

Result<bool> ParseBool(std::string_view text) {
  for (std::string_view y : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == y) return true;
  for (std::string_view n : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == n) return false;
  return Fail(Error::Format("strconv.ParseBool: parsing \"{}\": invalid syntax", text));
}

}  // namespace norvane::utils
