#pragma once
// The one place panics (exceptions escaping a job or a request handler) and
// unexpected errors are reported to: the error-reporting service, installed
// once by the program. Without one, nothing is reported.

#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace norvane::utils {

struct PanicReporter {
  // Reports err with the tags of its scope (a job's "job_id", "job" and
  // "request-id"; a request's "method", "path" and "request-id") and extra
  // details; returns the event id ("" when none). Called on the thread where
  // the error happened: it must not wait for delivery.
  std::function<std::string(const Error& err, const std::map<std::string, std::string>& tags,
                            const boost::json::object& extras)>
      report;
};

// Installs the process-wide reporter (an empty one removes it).
void SetPanicReporter(PanicReporter r);
// The reporter installed now (a copy: safe while another thread sets one).
PanicReporter GetPanicReporter();

// The context key under which a job's reporting scope is found: an
// ErrorReportFunc that reports with the job's tags.
inline constexpr std::string_view kErrorReportingScopeKey = "error-reporting-scope";
using ErrorReportFunc = std::function<void(const Error&, const boost::json::object& extras)>;

}  // namespace norvane::utils
