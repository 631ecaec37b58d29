#pragma once
// Progress of a URL upload: a throughput meter over a ring of time buckets,
// a throttle for progress updates, and sizes written the way people read
// them ("950 B", "1.5 kB", "12 MB"). Time is always passed in, so tests
// drive them with a fake clock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.hpp"
#include "utils/time.hpp"

namespace norvane::files::upload_from_url {

using MeterClock = std::chrono::steady_clock;

inline constexpr std::chrono::nanoseconds kMinMeterResolution = std::chrono::milliseconds(100);

class Meter {
 public:
  // Fails with "meter invalid parameter: ..." for a resolution under 100 ms
  // or a sample that is not positive.
  static utils::Result<Meter> New(std::chrono::nanoseconds resolution, std::chrono::nanoseconds sample);

  void Start(MeterClock::time_point now);
  void Record(std::int64_t n, MeterClock::time_point t);
  // Bits per second over the last sample of completed buckets.
  double Rate(MeterClock::time_point t) const;

 private:
  struct Bucket {
    MeterClock::time_point start;
    std::int64_t volume = 0;
    bool used = false;
  };
  Meter(std::chrono::nanoseconds resolution, std::chrono::nanoseconds sample);
  MeterClock::time_point StepStart(MeterClock::time_point t) const;

  std::chrono::nanoseconds resolution_, sample_;
  MeterClock::time_point start_;
  std::vector<Bucket> ring_;
  std::size_t current_ = 0;
  bool left_first_ = false;
};

// Lets the first update through, then at most one per interval.
class Throttle {
 public:
  explicit Throttle(std::chrono::nanoseconds interval) : interval_(interval) {}
  bool Allow(MeterClock::time_point now);

 private:
  std::chrono::nanoseconds interval_;
  std::optional<MeterClock::time_point> last_;
};

// SI sizes: under 10 as "<n> B", otherwise one decimal below 10 of the unit
// and none above ("1.5 kB", "12 MB").
std::string HumanSize(std::uint64_t n);

}  // namespace norvane::files::upload_from_url
