/*
 * Builds and reads the error outcomes of file operations. The general builders gather options into
 * one list, create a value from it and pass it through the message rebuild, which turns operation
 * and type names into readable words. An unsupported feature takes another path: a typed error is
 * made first and converted to a response, with no rebuild. Reporting goes the other way and turns
 * an error into JSON for the function stored on the job's context.
 */
#include "file-operations/errors.hpp"

#include <fmt/format.h>

#include "file-operations/retrystrategy/retry_strategy.hpp"
#include "norvane-rpc/status.hpp"

namespace norvane::files {

namespace {

bool IsLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The value's data when it is a text, "" otherwise.
std::string_view DataText(const rpc::Value& v) {
  const auto* j = std::get_if<bj::value>(&v.data);
  if (!j || !j->is_string()) return {};
  return std::string_view(j->get_string().data(), j->get_string().size());
}

}  // namespace

std::string SnakeCase(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A break goes only where a capital follows a lower-case letter or a digit, so a run of
    // capitals stays together: "getHTTPInfo" gives "get_httpinfo".
    if (i > 0 && IsUpper(c) && IsLowerOrDigit(s[i - 1])) out += '_';
    if (c == ' ' || c == '-') c = '_';
    out += Lower(c);
  }
  return out;
}

std::string Humanize(std::string_view s) {
  if (s.empty()) return {};
  std::string out;
  out.reserve(s.size());
  out += Upper(s[0]);
  for (std::size_t i = 1; i < s.size(); ++i) out += s[i] == '_' ? ' ' : Lower(s[i]);
  return out;
}

rpc::Value BuildMessage(std::string_view client_name, rpc::Value v) {
  // The view looks into v.data, so it must not be read once v.data has been cleared.
  std::string_view d = DataText(v);
  if (d == kSkipErrorCtx) {
    // Only the marker is removed; the message stays as the caller set it.
    v.data = std::monostate{};
    return v;
  }
  if (d == kEnsureErrorCtx) v.data = std::monostate{};
  auto& er = v.error_response;
  std::string msg = fmt::format("{} -", client_name);
  if (!er.operation.empty()) msg = fmt::format("{} {}:", msg, Humanize(SnakeCase(er.operation)));
  if (!er.type.empty()) msg = fmt::format("{} {}", msg, Humanize(SnakeCase(er.type)));
  else msg = fmt::format("{} {}", msg, rpc::PastTenseVerb(v.status));
  if (!er.path.empty()) msg = fmt::format("{} `{}`", msg, er.path);
  er.message = std::move(msg);
  return v;
}

rpc::Value FileError(std::string_view client_name, std::vector<ErrorOption> opts) {
  std::vector<ErrorOption> all;
  all.reserve(opts.size() + 1);
  // Goes first so that the caller's options are applied after it.
  all.push_back(rpc::Backtrace(1));
  for (auto& o : opts) all.push_back(std::move(o));
  return BuildMessage(client_name, rpc::ErrorValue(std::move(all)));
}

rpc::Value FileError(const Client& client, std::vector<ErrorOption> opts) {
  return FileError(client.ClientName(), std::move(opts));
}

rpc::Value FileNotFound(std::string_view client_name, std::vector<ErrorOption> opts) {
  opts.push_back(rpc::Backtrace(1));
  // Appended after the caller's options, so this type wins over one they set.
  opts.push_back(rpc::Type("not_found"));
  return FileError(client_name, std::move(opts));
}

rpc::Value FileNotFound(const Client& client, std::vector<ErrorOption> opts) {
  return FileNotFound(client.ClientName(), std::move(opts));
}

ErrorOption RetryStrategy(std::string strategy, std::vector<std::string> scopes) {
  // Scopes after the first are dropped; without scopes the field is an empty string.
  retrystrategy::RetryStrategy rs{std::move(strategy), scopes.empty() ? std::string() : std::move(scopes.front())};
  // The JSON is made once, here, and copied into each value the option is applied to.
  return [j = rs.ToJSON()](rpc::Value& v) { v.error_response.internal = j; };
}

const rpc::Value* AsValue(const Error& err) {
  // The result points into the error object, so it must not be used after that object is gone.
  const auto* ve = err.Get<rpc::ValueError>();
  return ve ? &ve->Get() : nullptr;
}

std::string UnsupportedFeatureError::Message() const {
  return fmt::format("remote type: {} is unable to {}", client_name_, job_name_);
}

std::optional<bj::object> UnsupportedFeatureError::Data() const {
  return bj::object{{"ClientName", client_name_}, {"JobName", job_name_}};
}

Error UnsupportedFeature(std::string client_name, std::string job_name) {
  return utils::MakeError<UnsupportedFeatureError>(std::move(client_name), std::move(job_name));
}

Error UnsupportedFeature(const Feature& f) { return UnsupportedFeature(f.ClientName(), f.JobName()); }

rpc::Value UnsupportedFeatureValue(std::string client_name, std::string job_name) {
  Error e = UnsupportedFeature(std::move(client_name), std::move(job_name));
  rpc::Value v = rpc::FailedValue({rpc::Backtrace(1)});
  // Kept aside because the next assignment replaces the whole response, and the stack with it.
  auto stack = v.error_response.stack;
  v.error_response = rpc::NewErrorResponse(e);
  v.error_response.stack = std::move(stack);
  v.error_response.type = std::string(kUnsupportedFeatureType);
  return v;
}

rpc::Value UnsupportedFeatureValue(const Feature& f) { return UnsupportedFeatureValue(f.ClientName(), f.JobName()); }

void ReportError(const rpc::Context& ctx, const Error& err) {
  auto report = ctx.exec.ValueAs<ErrorReportFunc>(kErrorReportingScopeKey);
  // Covers both nothing stored under the key and an empty function stored there.
  if (!report || !*report) return;
  const auto* v = AsValue(err);
  bj::value details = nullptr;
  // An outcome already has a structured response to report; other errors are converted from the
  // error itself.
  if (v) {
    details = v->error_response.JSONError().ToJSON();
  } else {
    details = rpc::NewJSONErrors(err).ToJSON();
  }
  (*report)(err, bj::object{{"error-details", std::move(details)}});
}

}  // namespace norvane::files
