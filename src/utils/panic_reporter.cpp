/*
 * Keeps one process-wide reporter in a function-local static behind a mutex; callers get a copy
 * and run it without holding the lock.
 */
#include "utils/panic_reporter.hpp"

#include <mutex>

namespace norvane::utils {

namespace {

std::mutex& ReporterMutex() {
  static std::mutex mu;
  return mu;
}
PanicReporter& Reporter() {
  static PanicReporter r;
  return r;
}

}  // namespace

void SetPanicReporter(PanicReporter r) {
  std::lock_guard lk(ReporterMutex());
  Reporter() = std::move(r);
}

PanicReporter GetPanicReporter() {
  std::lock_guard lk(ReporterMutex());
  return Reporter();
}

}  // namespace norvane::utils
