#include "norvane-agent-server/reporting.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>

#include "norvane-rpc/errors.hpp"
#include "utils/context.hpp"

namespace norvane::agent_server {

void FatalReporting::ExitReportToSentry(const utils::Error& err) const {
  if (err.Is(utils::Canceled())) return;
  boost::json::object extra;
  extra["error-details"] = rpc::NewJSONErrors(err).ToJSON();
  reporter->CaptureError(err, extra);
  std::ostream& out = err_out ? *err_out : std::cerr;
  out << err.Message() << '\n';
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
    throw;
  } catch (...) {
    reporter->CapturePanic("unknown exception");
    reporter->Flush(kPanicFlushTimeout);
    throw;
  }
}

}  // namespace norvane::agent_server
