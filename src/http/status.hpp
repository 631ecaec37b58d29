#pragma once
#include <string_view>

namespace norvane::http {

// The reason phrase of a status code ("Not Found"); "" for unknown codes.
std::string_view StatusText(int code);

// Whether a response with this status may carry a body (not 1xx, 204, 304).
inline bool StatusAllowsBody(int code) { return !(code >= 100 && code < 200) && code != 204 && code != 304; }

}  // namespace norvane::http
