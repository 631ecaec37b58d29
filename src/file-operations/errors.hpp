#pragma once
// Errors of file clients and jobs. Every file error is a job outcome (an
// rpc::Value, carried as an error with Value::AsError) whose message is
// rebuilt from its parts:
//
//   <client> - <Operation>: <Type> `<path>`
//
// for example: norvane_agent - Move file: Not found `a/b.txt`.

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "file-operations/client.hpp"
#include "norvane-rpc/errors.hpp"
#include "norvane-rpc/job.hpp"
#include "utils/panic_reporter.hpp"

namespace norvane::files {

using rpc::ErrorOption;

// Data markers that steer the message rebuild.
inline constexpr std::string_view kSkipErrorCtx = "skip_error_ctx";
inline constexpr std::string_view kEnsureErrorCtx = "ensure_error_ctx";

// An error outcome (status "error") of the named client: the caller's stack,
// then the options, then the message rebuilt.
rpc::Value FileError(std::string_view client_name, std::vector<ErrorOption> opts);
rpc::Value FileError(const Client& client, std::vector<ErrorOption> opts);
// FileError with the options, then the type "not_found" (applied last).
rpc::Value FileNotFound(std::string_view client_name, std::vector<ErrorOption> opts);
rpc::Value FileNotFound(const Client& client, std::vector<ErrorOption> opts);

// Sets the record's `internal` member to the retry hint {strategy, first scope}.
ErrorOption RetryStrategy(std::string strategy, std::vector<std::string> scopes = {});

// Rebuilds the message of v from the client name, operation, type (or the
// status's past tense) and path.
rpc::Value BuildMessage(std::string_view client_name, rpc::Value v);

// "moveFile" -> "move_file"; blanks and "-" become "_"; all lower case.
std::string SnakeCase(std::string_view s);
// "move_file" -> "Move file".
std::string Humanize(std::string_view s);

// The outcome carried by an error, when it is one (not looking into wraps).
const rpc::Value* AsValue(const Error& err);

// A client that cannot do what a job asks.
class UnsupportedFeatureError final : public utils::ErrorObject {
 public:
  UnsupportedFeatureError(std::string client_name, std::string job_name)
      : client_name_(std::move(client_name)), job_name_(std::move(job_name)) {}
  std::string Message() const override;
  std::string Kind() const override { return "*fileoperations.UnsupportedFeature"; }
  std::optional<bj::object> Data() const override;

 private:
  std::string client_name_;
  std::string job_name_;
};

inline constexpr std::string_view kUnsupportedFeatureType = "unsupported-remote-server-feature";

// The error "remote type: <client> is unable to <job>".
Error UnsupportedFeature(std::string client_name, std::string job_name);
Error UnsupportedFeature(const Feature& f);
// Its outcome: status "failed", type "unsupported-remote-server-feature".
rpc::Value UnsupportedFeatureValue(std::string client_name, std::string job_name);
rpc::Value UnsupportedFeatureValue(const Feature& f);

// Error reporting through the job's reporting scope: the function stored on
// the job's execution context under this key, when there is one.
using utils::ErrorReportFunc;
using utils::kErrorReportingScopeKey;
// Reports err with the extra field "error-details" = its JSON error form;
// does nothing without a reporting scope.
void ReportError(const rpc::Context& ctx, const Error& err);

}  // namespace norvane::files
