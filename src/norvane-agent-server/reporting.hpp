#pragma once
// Process-level crash and failure reporting: a fatal error is reported and
// ends the process with status 1; an exception escaping the command line is
// reported before it ends the process as any uncaught exception does.

#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "utils/error.hpp"

namespace norvane::agent_server {

// The error-reporting client as the command line uses it.
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  // Sends the error with extra values attached to its report.
  virtual void CaptureError(const utils::Error& err, const boost::json::object& extra) = 0;
  // Sends a crash: the text of what escaped.
  virtual void CapturePanic(const std::string& what) = 0;
  // Waits up to timeout for pending reports to be delivered.
  virtual void Flush(std::chrono::milliseconds timeout) = 0;
};

// Reports nothing.
class NoopReporter final : public ErrorReporter {
 public:
  void CaptureError(const utils::Error&, const boost::json::object&) override {}
  void CapturePanic(const std::string&) override {}
  void Flush(std::chrono::milliseconds) override {}
};

// Reports through the process-wide error-reporting hub, which the agent sets
// up once its configuration is known; until then nothing is sent.
class HubReporter final : public ErrorReporter {
 public:
  void CaptureError(const utils::Error& err, const boost::json::object& extra) override;
  void CapturePanic(const std::string& what) override;
  void Flush(std::chrono::milliseconds timeout) override;
};

// How long a crash report may take to leave before the process ends.
inline constexpr std::chrono::seconds kPanicFlushTimeout{2};

struct FatalReporting {
  std::shared_ptr<ErrorReporter> reporter = std::make_shared<NoopReporter>();
  std::ostream* err_out = nullptr;        // standard error when null
  std::function<void(int)> exit_process;  // std::exit when empty

  // Reports err with its structured form under "error-details", writes its
  // text and a newline to standard error and ends the process with status 1.
  // An error that is, or wraps, a context cancellation is not fatal: it
  // returns and the caller carries on.
  void ExitReportToSentry(const utils::Error& err) const;

  // Reports err as ExitReportToSentry does (with "error-details", waiting up
  // to kPanicFlushTimeout for delivery) but leaves ending the process to the
  // caller. Cancellations are not reported.
  void Report(const utils::Error& err) const;

  // Runs fn; an exception escaping it is reported, given up to
  // kPanicFlushTimeout to be delivered, and thrown on.
  int RunWithPanicRecovery(const std::function<int()>& fn) const;
};

}  // namespace norvane::agent_server
