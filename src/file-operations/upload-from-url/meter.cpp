/*
 * Turns timestamped byte counts into a bit rate by summing a ring of fixed-width time buckets, and
 * adds the pacing and size texts for reporting it. Start anchors the grid the buckets lie on, so
 * it has to come before Record and Rate. Record fills the current bucket or opens the next; Rate
 * walks back over the finished ones.
 */
#include "file-operations/upload-from-url/meter.hpp"

#include <cmath>
#include <fmt/format.h>

namespace norvane::files::upload_from_url {

utils::Result<Meter> Meter::New(std::chrono::nanoseconds resolution, std::chrono::nanoseconds sample) {
  auto bad = [](std::string detail) { return utils::Fail("meter invalid parameter: " + detail); };
  if (resolution.count() <= 0) return bad(fmt::format("resolution {} <= 0", resolution.count()));
  if (resolution < kMinMeterResolution) return bad(fmt::format("resolution {} < minMeterResolution", resolution.count()));
  if (sample.count() <= 0) return bad(fmt::format("sample {} <= 0", sample.count()));
  return Meter(resolution, sample);
}

// One bucket more than the sample spans, for the one still filling: 30 s buckets and a 60 s sample
// give 3. New has already refused a zero divisor.
Meter::Meter(std::chrono::nanoseconds resolution, std::chrono::nanoseconds sample)
    : resolution_(resolution), sample_(sample), ring_(static_cast<std::size_t>(sample / resolution) + 1) {}

void Meter::Start(MeterClock::time_point now) {
  start_ = now;
  for (auto& b : ring_) b = {};
  current_ = 0;
  ring_[0] = {now, 0, true};
  left_first_ = false;
}

MeterClock::time_point Meter::StepStart(MeterClock::time_point t) const {
  if (t < start_) return start_;
  return start_ + ((t - start_) / resolution_) * resolution_;
}

void Meter::Record(std::int64_t n, MeterClock::time_point t) {
  auto& cur = ring_[current_];
  if (t < cur.start + resolution_) {
    cur.volume += n;
    return;
  }
  // Steps without data get no bucket, so neighbours in the ring may lie far apart in time; Rate
  // therefore checks each start.
  current_ = (current_ + 1) % ring_.size();
  ring_[current_] = {StepStart(t), n, true};
  left_first_ = true;
}

double Meter::Rate(MeterClock::time_point t) const {
  const auto& cur = ring_[current_];
  const bool current_done = t >= cur.start + resolution_;
  if (!left_first_ && !current_done) return 0;
  // The window ends at the last finished step. With 30 s buckets and a 60 s sample, 300 bytes at
  // 10 s and 600 at 35 s give 900 * 8 / 60 = 120 bits per second at 65 s.
  const auto window_end = current_done ? StepStart(t) : cur.start;
  const auto window_start = window_end - sample_;
  std::int64_t volume = 0;
  std::size_t idx = current_done ? current_ : (current_ + ring_.size() - 1) % ring_.size();
  for (std::size_t seen = 0; seen < ring_.size(); ++seen) {
    const auto& b = ring_[idx];
    if (!b.used || b.start < window_start || b.start >= window_end) break;
    volume += b.volume;
    if (idx == 0 && !left_first_) break;
    idx = (idx + ring_.size() - 1) % ring_.size();
  }
  // Early on the divisor is the time since Start; the full sample would make the rate read too
  // low.
  auto span = window_end - start_ < sample_ ? std::chrono::duration<double>(window_end - start_)
                                             : std::chrono::duration<double>(sample_);
  if (span.count() <= 0) return 0;
  return static_cast<double>(volume) * 8 / span.count();
}

bool Throttle::Allow(MeterClock::time_point now) {
  if (last_ && now - *last_ < interval_) return false;
  last_ = now;
  return true;
}

std::string HumanSize(std::uint64_t n) {
  if (n < 10) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  int e = static_cast<int>(std::floor(std::log(static_cast<double>(n)) / std::log(1000.0)));
  if (e > 6) e = 6;
  // Rounds to one decimal first: 1500 gives 1.5 and "1.5 kB", 12345678 gives 12.3 and "12 MB".
  const double val = std::floor(static_cast<double>(n) / std::pow(1000.0, e) * 10 + 0.5) / 10;
  return val < 10 ? fmt::format("{:.1f} {}", val, kUnits[e]) : fmt::format("{:.0f} {}", val, kUnits[e]);
}

}  // namespace norvane::files::upload_from_url
