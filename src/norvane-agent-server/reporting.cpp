/*
 * Sends fatal errors and escaped exceptions to an ErrorReporter and waits for delivery before the
 * process can end. ExitReportToSentry builds on Report and adds the message and the exit, while
 * RunWithPanicRecovery wraps a whole run. HubReporter looks up the current hub on each call, so it
 * can be created before reporting is set up.
 */
#include "norvane-agent-server/reporting.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>

#include "norvane-rpc/errors.hpp"
#include "utils/context.hpp"
#include "utils/sentry/sentry.hpp"

namespace norvane::agent_server {

void HubReporter::CaptureError(const utils::Error& err, const boost::json::object& extra) {
  utils::sentry::CurrentHub().CaptureError(err, extra);
}

void HubReporter::CapturePanic(const std::string& what) {
  auto hub = utils::sentry::CurrentHub();
  if (hub.Enabled()) hub.GetClient()->CaptureMessage(what, {}, "fatal");
}

void HubReporter::Flush(std::chrono::milliseconds timeout) {
  auto hub = utils::sentry::CurrentHub();
  if (hub.Enabled()) hub.GetClient()->Flush(timeout);
}

void FatalReporting::Report(const utils::Error& err) const {
  if (err.Is(utils::Canceled())) return;
  boost::json::object extra;
  extra["error-details"] = rpc::NewJSONErrors(err).ToJSON();
  reporter->CaptureError(err, extra);
  // The report may take a moment to leave; the process must not end first.
  reporter->Flush(kPanicFlushTimeout);
}

void FatalReporting::ExitReportToSentry(const utils::Error& err) const {
  // Report also ignores cancellations but returns nothing to tell so; without this check a
  // cancellation would still end the process.
  if (err.Is(utils::Canceled())) return;
  Report(err);
  std::ostream& out = err_out ? *err_out : std::cerr;
  out << "Error: " << err.Message() << '\n';
  out.flush();
  if (exit_process) {
    exit_process(1);
  } else {
    std::exit(1);
  }
}

int FatalReporting::RunWithPanicRecovery(const std::function<int()>& fn) const {
  try {
    return fn();
  } catch (const std::exception& e) {
    reporter->CapturePanic(e.what());
    reporter->Flush(kPanicFlushTimeout);
    // Rethrows the original exception with its type intact, so the caller sees it as if it had not
    // been caught.
    throw;
  } catch (...) {
    reporter->CapturePanic("unknown exception");
    reporter->Flush(kPanicFlushTimeout);
    throw;
  }
}

}  // namespace norvane::agent_server
