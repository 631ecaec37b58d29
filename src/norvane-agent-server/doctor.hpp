#pragma once
// `norvane-agent doctor`: checks an administrator runs before (or instead
// of) reading logs. Each check says what it found, how long it took and, when
// it fails, what to do. Dialing uses a throwaway identity and never
// registers, so a running agent is not disturbed.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/config.hpp"
#include "norvane-agent-server/service.hpp"
#include "utils/error.hpp"

namespace norvane::agent_server {

struct DoctorCheck {
  std::string name;
  std::string status;  // "ok", "warn", "fail" or "skip"
  std::int64_t millis = 0;
  std::string detail;
  std::string fix;  // what to do when it did not pass
};

struct DoctorOptions {
  std::string doh_url;
  std::string version_check_url;
  // One proxy dial (connect and handshakes).
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds http_timeout{10000};
  std::function<utils::Result<std::shared_ptr<ServiceManager>>()> service;
};

// Runs the checks after the configuration's (given as loaded, or the load
// error). cfg must have passed LoadConfig.
std::vector<DoctorCheck> RunDoctor(agent::Config& cfg, const DoctorOptions& opts);

// One line per check: "ok    name (12 ms): detail", then "      fix: ..." when
// it did not pass.
std::string FormatDoctor(const std::vector<DoctorCheck>& checks);
std::string DoctorJSON(const std::vector<DoctorCheck>& checks);
// True when no check failed (warnings and skipped checks pass).
bool DoctorPassed(const std::vector<DoctorCheck>& checks);

}  // namespace norvane::agent_server
