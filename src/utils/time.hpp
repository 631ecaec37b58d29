#pragma once
// Times and durations in the text forms the service uses: RFC 3339 with up to
// nine fractional digits (trailing zeros dropped) and the local UTC offset, and
// durations like "1m30s" or "250ms".

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace norvane::utils {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// "2006-01-02T15:04:05.999999999-07:00" in local time ("Z" when the offset is zero).
std::string FormatRFC3339Nano(TimePoint t);
// The same in UTC, always ending in "Z".
std::string FormatRFC3339NanoUTC(TimePoint t);
// RFC 3339 with optional fractional seconds; "Z" or a numeric offset.
Result<TimePoint> ParseRFC3339(std::string_view text);

// "1h2m3.5s", "250ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);
// Accepts the same forms (units ns, us, µs, ms, s, m, h; sign; fractions).
Result<Duration> ParseDuration(std::string_view text);

// A duration written as a 32-bit floating-point number of seconds; zero means
// not given.
struct FloatSeconds {
  float value = 0;
  // Longer spans (either way) are taken as this one, about 31 years: any
  // deadline computed from now stays far inside what a time point can hold.
  static constexpr float kMaxSeconds = 1e9f;
  // value × 1,000,000 in 32-bit float, truncated to whole microseconds;
  // clamped to ±kMaxSeconds (NaN counts as 0).
  Duration ToDuration() const {
    if (value != value) return Duration::zero();
    float us = std::clamp(value, -kMaxSeconds, kMaxSeconds) * 1000000.0f;
    return std::chrono::microseconds(static_cast<std::int64_t>(us));
  }
  bool IsZero() const { return value == 0; }
};

}  // namespace norvane::utils
