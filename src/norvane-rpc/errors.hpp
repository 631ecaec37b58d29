#pragma once
// The job error record (ErrorResponse), the structured description of an
// error and its chain (JSONErrors), and the outcome of a job (Value) with the
// option functions that build error outcomes.

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "norvane-rpc/status.hpp"
#include "utils/error.hpp"
#include "utils/log/value.hpp"

namespace norvane::rpc {

namespace bj = boost::json;
using utils::Error;
using utils::Result;

// Structured description of one error.
struct JSONError {
  std::string type;
  std::string message;
  std::optional<bj::value> data;

  bool Empty() const { return type.empty() && message.empty() && !data; }
  bj::object ToJSON() const;
  static Result<JSONError> FromJSON(const bj::value& v);
};

// An error and its chain: the top-level description, the nested errors
// (innermost first) and the first stack found.
struct JSONErrors {
  JSONError top;
  std::vector<JSONError> errors;
  std::vector<std::string> backtrace;

  bj::object ToJSON() const;
  static Result<JSONErrors> FromJSON(const bj::value& v);
  // As an error: its text is the top-level message.
  Error AsError() const;
};

JSONError NewJSONError(const Error& e);
JSONErrors NewJSONErrors(const Error& e);

// The job error record.
struct ErrorResponse {
  std::shared_ptr<const utils::Stacktrace> stack;
  std::string message;    // "error"
  std::string instance;   // "instance"
  std::string type;       // "type"
  std::string operation;  // "operation"
  std::string path;       // "path"
  std::vector<std::string> backtrace;  // rebuilt from stack on output
  Error internal_err;                  // the original error
  std::optional<bj::value> internal;   // extra machine-readable detail

  // The record's text: message, or "<operation> for `<path>`", or operation.
  std::string Text() const;
  bool Empty() const { return Text().empty(); }
  // The record as an error, or an empty Error when its text is empty.
  Error Err() const;
  // The record as an error even when empty (FromError wants the record itself).
  Error AsError() const;
  const Error& OriginalError() const { return internal_err; }

  ErrorResponse WithError(Error e) const;
  ErrorResponse WithInstance() const;
  ErrorResponse WithStacktrace(std::size_t skip) const;

  std::map<std::string, std::string> ToPublic() const;
  JSONErrors JSONError() const;
  std::vector<utils::log::Attr> LogAttrs() const;
  std::vector<std::string> StackLines() const;

  // JSON null when the record carries nothing; fails when `internal` does not
  // encode as an object while the error has a description.
  Result<bj::value> ToJSON() const;
  static Result<ErrorResponse> FromJSON(const bj::value& v);
};

ErrorResponse NewErrorResponse(const Error& e, const std::vector<std::function<void(ErrorResponse&)>>& mods = {});

class Endpoints;

// Deferred job data computed from the service's base URLs when a record is
// answered (see endpoints.hpp).
class Fulfillment {
 public:
  virtual ~Fulfillment() = default;
  virtual Result<std::shared_ptr<const Fulfillment>> OnFulfillment(const Endpoints& e) const = 0;
  virtual bj::value ToJSON() const = 0;
  // Appends the text of ToJSON() as the service's JSON writer gives it. Large
  // data (a long listing) overrides this to write its text directly, without
  // first building a tree of JSON values.
  virtual void AppendJSON(std::string& out) const;
};

// A job's data: absent, a JSON value, or a deferred value.
using Data = std::variant<std::monostate, bj::value, std::shared_ptr<const Fulfillment>>;
bj::value DataToJSON(const Data& d);
// Appends the text of DataToJSON(d) (a deferred value writes its own text).
void AppendDataJSON(std::string& out, const Data& d);

// The outcome of a job definition. Also usable as an error (AsError).
struct Value {
  Status status;
  Data data;
  ErrorResponse error_response;

  Error AsError() const;
  std::string Text() const { return error_response.Text(); }
};

// Error options: each changes one field of the error record of a Value.
using ErrorOption = std::function<void(Value&)>;

ErrorOption Type(std::string t);
ErrorOption Message(std::string m);
ErrorOption Path(std::string p);
ErrorOption Instance(std::string i);
ErrorOption Operation(std::string o);
ErrorOption OriginalError(Error e);
// A stack captured when the option is created, skipping that many further frames.
ErrorOption Backtrace(std::size_t skip);

Value StatusValue(std::string status, std::vector<ErrorOption> opts);
Value ErrorValue(std::vector<ErrorOption> opts = {});
Value FailedValue(std::vector<ErrorOption> opts = {});
Value NotFoundValue(std::vector<ErrorOption> opts = {});

// The error kinds of this package, as seen through utils::Error.
class ValueError final : public utils::ErrorObject {
 public:
  explicit ValueError(Value v) : v_(std::move(v)) {}
  const Value& Get() const { return v_; }
  std::string Message() const override { return v_.error_response.Text(); }
  std::string Kind() const override { return "*norvanerpc.Value"; }
  Error Unwrap() const override { return v_.error_response.internal_err; }
  const utils::Stacktrace* Stack() const override { return v_.error_response.stack.get(); }

 private:
  Value v_;
};

class ErrorResponseError final : public utils::ErrorObject {
 public:
  explicit ErrorResponseError(ErrorResponse r) : r_(std::move(r)) {}
  const ErrorResponse& Get() const { return r_; }
  std::string Message() const override { return r_.Text(); }
  std::string Kind() const override { return "*norvanerpc.ErrorResponse"; }
  Error Unwrap() const override { return r_.internal_err; }
  const utils::Stacktrace* Stack() const override { return r_.stack.get(); }

 private:
  ErrorResponse r_;
};

// LogAttrs of the error record when err is, or wraps, a Value.
std::vector<utils::log::Attr> LogValues(const Error& err);

}  // namespace norvane::rpc
