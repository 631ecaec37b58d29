#pragma once
// Shortened time limits for end-to-end runs of the real program against the
// development proxy, so a test sees a first-connection deadline or a
// registration time-out in seconds instead of minutes. Read from the
// environment variable NORVANE_DEV_LIMITS, and only in the development
// environment: a deployed agent keeps its compiled limits whatever its
// environment holds.
//
// Form: comma-separated name=duration pairs, durations as "1.5s", "300ms":
//   first_connection_deadline, registration_timeout, backoff_step,
//   backoff_max, site_lookup_timeout
// and port_mapping=on|off (off: the listener mode maps nothing on the NAT).

#include <string_view>

#include "agent/agent.hpp"
#include "utils/error.hpp"

namespace norvane::agent {

inline constexpr std::string_view kDevLimitsEnv = "NORVANE_DEV_LIMITS";

utils::Result<void> ApplyDevLimits(std::string_view text, AgentOptions& opts);

}  // namespace norvane::agent
