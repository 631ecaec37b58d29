#pragma once
// Bytes moved for a charged remote, as pushed to the bandwidth tracker.

#include <cstdint>
#include <memory>
#include <tuple>

#include "utils/fields.hpp"

namespace norvane::files {

struct Bandwidth {
  std::int64_t remote_server_id = 0;
  std::int64_t sync_bytes_sent = 0;
  std::int64_t sync_bytes_received = 0;

  static constexpr auto Fields() {
    return std::make_tuple(utils::Field("remote_server_id", &Bandwidth::remote_server_id),
                           utils::Field("sync_bytes_sent", &Bandwidth::sync_bytes_sent),
                           utils::Field("sync_bytes_received", &Bandwidth::sync_bytes_received));
  }
};

// What the read and write operations need of the bandwidth tracker. Push may
// be called from any thread.
class BandwidthTracking {
 public:
  virtual ~BandwidthTracking() = default;
  virtual void Push(const Bandwidth& b) = 0;
};
using BandwidthTrackingPtr = std::shared_ptr<BandwidthTracking>;

}  // namespace norvane::files
