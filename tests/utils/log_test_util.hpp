#pragma once
// Helpers shared by the logger tests.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace norvane::utils::log::testing {

// Pins the local time zone for the lifetime of the object, so that times
// written with the local offset are predictable.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace norvane::utils::log::testing
