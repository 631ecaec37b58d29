/*
 * Builds the error record of a job, turns it and the error behind it into JSON, and reads both
 * back. Options fill the ErrorResponse inside a Value, and AsError wraps a copy so that it can
 * travel as an Error. On output ErrorResponse::ToJSON gets the description of the original error
 * from NewJSONErrors, which walks the wrapped errors. FromJSON puts a decoded description into a
 * JSONErrorsError, and ErrorResponse::JSONError recognises that type and returns the description
 * as it was instead of deriving a new one.
 */
#include "norvane-rpc/errors.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "norvane-rpc/endpoints.hpp"
#include "utils/json.hpp"
#include "utils/uuid.hpp"

namespace norvane::rpc {

namespace {

// An error made from a decoded JSONErrors: its text is the top-level message.
class JSONErrorsError final : public utils::ErrorObject {
 public:
  explicit JSONErrorsError(JSONErrors e) : e_(std::move(e)) {}
  const JSONErrors& Get() const { return e_; }
  std::string Message() const override { return e_.top.message; }
  std::string Kind() const override { return "*norvanerpc.JSONErrors"; }

 private:
  // The nested errors stay here as data; they are not rebuilt as wrapped Error objects.
  JSONErrors e_;
};

std::vector<std::string> LinesOf(const utils::Stacktrace* st) {
  if (!st || st->Empty()) return {};
  return st->Lines();
}

// A missing key and a null both give an empty string; only another kind of value fails.
Result<std::string> StringField(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string())
    return utils::Fail(fmt::format("json: cannot unmarshal {} into field {} of type string", utils::json::KindName(*v), key));
  return std::string(v->get_string());
}

}  // namespace

// ---- JSONError / JSONErrors --------------------------------------------

bj::object JSONError::ToJSON() const {
  bj::object o;
  if (!type.empty()) o["type"] = type;
  if (!message.empty()) o["error"] = message;
  if (data) o["data"] = *data;
  return o;
}

Result<JSONError> JSONError::FromJSON(const bj::value& v) {
  JSONError e;
  if (v.is_null()) return e;
  if (!v.is_object())
    return utils::Fail(fmt::format("json: cannot unmarshal {} into a JSON error object", utils::json::KindName(v)));
  const auto& o = v.get_object();
  auto t = StringField(o, "type");
  if (!t) return utils::Fail(t.error());
  auto m = StringField(o, "error");
  if (!m) return utils::Fail(m.error());
  e.type = *t;
  e.message = *m;
  if (auto* d = o.if_contains("data"); d && !d->is_null()) e.data = *d;
  return e;
}

bj::object JSONErrors::ToJSON() const {
  // The top-level fields share one object with "errors" and "backtrace", which is why FromJSON can
  // parse the top from the same value.
  bj::object o = top.ToJSON();
  if (!errors.empty()) {
    bj::array a;
    for (const auto& e : errors) a.push_back(e.ToJSON());
    o["errors"] = std::move(a);
  }
  if (!backtrace.empty()) {
    bj::array a;
    for (const auto& l : backtrace) a.push_back(bj::value(l));
    o["backtrace"] = std::move(a);
  }
  return o;
}

Result<JSONErrors> JSONErrors::FromJSON(const bj::value& v) {
  JSONErrors out;
  auto top = JSONError::FromJSON(v);
  if (!top) return utils::Fail(top.error());
  out.top = std::move(*top);
  // JSONError::FromJSON accepts only null or an object, so once null has left here get_object()
  // below has an object to read.
  if (v.is_null()) return out;
  const auto& o = v.get_object();
  if (auto* es = o.if_contains("errors"); es && !es->is_null()) {
    if (!es->is_array()) return utils::Fail("json: cannot unmarshal " + std::string(utils::json::KindName(*es)) +
                                            " into field errors of type array");
    for (const auto& e : es->get_array()) {
      auto je = JSONError::FromJSON(e);
      if (!je) return utils::Fail(je.error());
      out.errors.push_back(std::move(*je));
    }
  }
  if (auto* bt = o.if_contains("backtrace"); bt && !bt->is_null()) {
    if (!bt->is_array()) return utils::Fail("json: cannot unmarshal " + std::string(utils::json::KindName(*bt)) +
                                            " into field backtrace of type array");
    for (const auto& l : bt->get_array()) {
      if (!l.is_string()) return utils::Fail("json: cannot unmarshal backtrace line of type " +
                                             std::string(utils::json::KindName(l)));
      out.backtrace.emplace_back(l.get_string());
    }
  }
  return out;
}

Error JSONErrors::AsError() const { return utils::MakeError<JSONErrorsError>(*this); }

JSONError NewJSONError(const Error& e) {
  JSONError j;
  if (!e) return j;
  j.type = e.Kind();
  j.message = e.Message();
  if (!j.type.empty()) {
    if (auto d = e.Data(); d && !d->empty()) j.data = bj::value(std::move(*d));
  }
  return j;
}

// The backtrace comes from e itself if it has one, otherwise from the first nested error with a
// stack, starting at the innermost. With A wrapping B wrapping C, and stacks on B and C only,
// errors is C, B and the backtrace is that of C.
JSONErrors NewJSONErrors(const Error& e) {
  JSONErrors out;
  if (!e) return out;
  out.top = NewJSONError(e);
  out.backtrace = LinesOf(e.Stack());
  std::vector<Error> nested = e.UnwrapAll();
  // When UnwrapAll gives nothing, the chain is followed one Unwrap at a time until an empty Error.
  // What UnwrapAll does give is not unwrapped further here.
  if (nested.empty()) {
    for (Error cur = e.Unwrap(); cur; cur = cur.Unwrap()) nested.push_back(cur);
  }
  std::reverse(nested.begin(), nested.end());
  for (const auto& n : nested) {
    if (out.backtrace.empty()) out.backtrace = LinesOf(n.Stack());
    out.errors.push_back(NewJSONError(n));
  }
  return out;
}

// ---- ErrorResponse -----------------------------------------------------

std::string ErrorResponse::Text() const {
  // A path without an operation gives no text, so such a record counts as empty for Empty() and
  // Err().
  if (!message.empty() || operation.empty()) return message;
  if (!path.empty()) return fmt::format("{} for `{}`", operation, path);
  return operation;
}

Error ErrorResponse::Err() const {
  if (Text().empty()) return {};
  return AsError();
}

Error ErrorResponse::AsError() const { return utils::MakeError<ErrorResponseError>(*this); }

ErrorResponse ErrorResponse::WithError(Error e) const {
  ErrorResponse r = *this;
  r.internal_err = std::move(e);
  return r;
}

ErrorResponse ErrorResponse::WithInstance() const {
  ErrorResponse r = *this;
  // An instance already set stays, so a second call does not change the identity of the record.
  if (r.instance.empty()) r.instance = utils::UUID();
  return r;
}

ErrorResponse ErrorResponse::WithStacktrace(std::size_t skip) const {
  ErrorResponse r = *this;
  // The trace is immutable and held by a shared pointer, so copies of the record share it rather
  // than copy it.
  r.stack = std::make_shared<const utils::Stacktrace>(utils::Stacktrace::Capture(skip + 1));
  return r;
}

std::map<std::string, std::string> ErrorResponse::ToPublic() const {
  // Leaves out the original error, the stack and the internal detail. The message is the raw
  // field, not Text(), so it can be empty while operation is set.
  return {{"instance", instance}, {"message", message}, {"path", path}, {"type", type}, {"operation", operation}};
}

JSONErrors ErrorResponse::JSONError() const {
  if (const auto* je = internal_err.As<JSONErrorsError>()) return je->Get();
  return NewJSONErrors(internal_err);
}

std::vector<std::string> ErrorResponse::StackLines() const { return LinesOf(stack.get()); }

std::vector<utils::log::Attr> ErrorResponse::LogAttrs() const {
  namespace lg = utils::log;
  std::vector<lg::Attr> out;
  auto add = [&](const char* k, const std::string& v) {
    if (!v.empty()) out.push_back(lg::String(k, v));
  };
  if (internal_err) add("error_original", internal_err.Message());
  add("error_instance", instance);
  add("error_message", message);
  add("error_path", path);
  add("error_type", type);
  add("error_operation", operation);
  return out;
}

Result<bj::value> ErrorResponse::ToJSON() const {
  std::string t = Text();
  bool no_stack = !stack || stack->Empty();
  if (t.empty() && instance.empty() && type.empty() && operation.empty() && path.empty() && no_stack && !internal_err)
    return bj::value(nullptr);
  bj::object o;
  // Text(), not message: a record with only operation and path is written with the text made from
  // them, and FromJSON reads that back as its message.
  o["error"] = t;
  o["instance"] = instance;
  o["type"] = type;
  o["operation"] = operation;
  o["path"] = path;
  if (no_stack) {
    o["backtrace"] = nullptr;
  } else {
    bj::array a;
    for (auto& l : stack->Lines()) a.push_back(bj::value(l));
    o["backtrace"] = std::move(a);
  }
  // Inside this class the name JSONError means the method, not the struct.
  JSONErrors je = JSONError();
  // Without extra detail "internal" still appears; its "error" is an empty object when there is no
  // original error.
  if (!internal) {
    o["internal"] = bj::object{{"error", je.ToJSON()}};
  } else if (je.top.Empty()) {
    o["internal"] = *internal;
  } else {
    if (!internal->is_object())
      return utils::Fail(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                     utils::json::KindName(*internal)));
    // Works on a copy because the record is const. The description replaces any "error" key the
    // detail had.
    bj::object merged = internal->get_object();
    merged["error"] = je.ToJSON();
    std::vector<std::pair<std::string, bj::value>> items;
    for (auto& kv : merged) items.emplace_back(std::string(kv.key()), kv.value());
    // A boost::json object keeps insertion order, so the keys are sorted first to make the order
    // independent of how the detail was built: z, a and the added error come out as a, error, z.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bj::object sorted;
    for (auto& [k, v] : items) sorted[k] = std::move(v);
    o["internal"] = std::move(sorted);
  }
  return bj::value(std::move(o));
}

Result<ErrorResponse> ErrorResponse::FromJSON(const bj::value& v) {
  ErrorResponse r;
  if (v.is_null()) return r;
  if (!v.is_object())
    return utils::Fail(fmt::format("json: cannot unmarshal {} into an error record", utils::json::KindName(v)));
  const auto& o = v.get_object();
  for (auto [key, dst] : {std::pair<const char*, std::string*>{"error", &r.message}, {"instance", &r.instance},
                          {"type", &r.type}, {"operation", &r.operation}, {"path", &r.path}}) {
    auto s = StringField(o, key);
    if (!s) return utils::Fail(s.error());
    *dst = std::move(*s);
  }
  if (auto* bt = o.if_contains("backtrace"); bt && !bt->is_null()) {
    if (!bt->is_array()) return utils::Fail("json: cannot unmarshal backtrace of type " +
                                            std::string(utils::json::KindName(*bt)));
    for (const auto& l : bt->get_array()) {
      if (!l.is_string()) return utils::Fail("json: cannot unmarshal backtrace line");
      r.backtrace.emplace_back(l.get_string());
    }
  }
  if (auto* in = o.if_contains("internal"); in && !in->is_null()) {
    if (!in->is_object())
      return utils::Fail(fmt::format("json: cannot unmarshal {} into field internal of type object",
                                     utils::json::KindName(*in)));
    bj::object rest = in->get_object();
    if (auto* e = rest.if_contains("error")) {
      auto je = JSONErrors::FromJSON(*e);
      if (!je) return utils::Fail(je.error());
      r.internal_err = je->AsError();
      // The description now lives in internal_err; left in place it would be held twice. If it was
      // the only key, internal becomes an empty object, not absent.
      rest.erase("error");
    }
    r.internal = bj::value(std::move(rest));
  }
  return r;
}

ErrorResponse NewErrorResponse(const Error& e, const std::vector<std::function<void(ErrorResponse&)>>& mods) {
  ErrorResponse r;
  if (e) {
    r.message = e.Message();
    r.internal_err = e;
  }
  // Run last, so a mod can overwrite the message and original error taken from e.
  for (const auto& m : mods) m(r);
  return r;
}

bj::value DataToJSON(const Data& d) {
  if (auto* j = std::get_if<bj::value>(&d)) return *j;
  if (auto* f = std::get_if<std::shared_ptr<const Fulfillment>>(&d)) return *f ? (*f)->ToJSON() : bj::value(nullptr);
  return nullptr;
}

void Fulfillment::AppendJSON(std::string& out) const { utils::json::AppendValue(out, ToJSON()); }

// Takes the same cases as DataToJSON, so a new kind of Data must be added to both.
void AppendDataJSON(std::string& out, const Data& d) {
  if (auto* j = std::get_if<bj::value>(&d)) {
    utils::json::AppendValue(out, *j);
  } else if (auto* f = std::get_if<std::shared_ptr<const Fulfillment>>(&d); f && *f) {
    (*f)->AppendJSON(out);
  } else {
    out += "null";
  }
}

// ---- Value and options -------------------------------------------------

Error Value::AsError() const { return utils::MakeError<ValueError>(*this); }

ErrorOption Type(std::string t) {
  // The text is copied into the record, not moved, so the same option can be applied to several
  // Values.
  return [t = std::move(t)](Value& v) { v.error_response.type = t; };
}
ErrorOption Message(std::string m) {
  return [m = std::move(m)](Value& v) { v.error_response.message = m; };
}
ErrorOption Path(std::string p) {
  return [p = std::move(p)](Value& v) { v.error_response.path = p; };
}
ErrorOption Instance(std::string i) {
  return [i = std::move(i)](Value& v) { v.error_response.instance = i; };
}
ErrorOption Operation(std::string o) {
  return [o = std::move(o)](Value& v) { v.error_response.operation = o; };
}
ErrorOption OriginalError(Error e) {
  return [e = std::move(e)](Value& v) { v.error_response.internal_err = e; };
}
ErrorOption Backtrace(std::size_t skip) {
  // Captured here and not when the option runs, so the trace shows where the option was made.
  auto st = std::make_shared<const utils::Stacktrace>(utils::Stacktrace::Capture(skip + 1));
  return [st](Value& v) { v.error_response.stack = st; };
}

Value StatusValue(std::string status, std::vector<ErrorOption> opts) {
  Value v;
  v.status = std::move(status);
  // The stack of the code that asked for the value (past ErrorValue & co).
  v.error_response.stack = std::make_shared<const utils::Stacktrace>(utils::Stacktrace::Capture(2));
  // The options run after the default stack is set, so Backtrace replaces it. They run in list
  // order: of two that set the same field, the last wins.
  for (auto& o : opts) o(v);
  return v;
}

Value ErrorValue(std::vector<ErrorOption> opts) { return StatusValue(std::string(kError), std::move(opts)); }
Value FailedValue(std::vector<ErrorOption> opts) { return StatusValue(std::string(kFailed), std::move(opts)); }
Value NotFoundValue(std::vector<ErrorOption> opts) { return StatusValue(std::string(kNotFound), std::move(opts)); }

std::vector<utils::log::Attr> LogValues(const Error& err) {
  if (const auto* v = err.As<ValueError>()) return v->Get().error_response.LogAttrs();
  return {};
}

}  // namespace norvane::rpc
