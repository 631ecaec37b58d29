#pragma once
// Errors as values. An Error is a cheap, shared, immutable handle to an error
// object: a message, an optional kind name (the error's type, empty for plain
// text errors), wrapped errors (one or several), an optional JSON object of the
// error's own fields and an optional captured stack.
//
// Identity matters: Is() compares error objects along the chain the way
// sentinel errors are compared, so keep sentinels as single static objects
// (see Sentinel()).

#include <boost/json/value.hpp>
#include <expected>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::utils {

class Error;

// A captured call stack: up to 32 code addresses, innermost first.
class Stacktrace {
 public:
  static constexpr std::size_t kMaxFrames = 32;

  Stacktrace() = default;
  // Captures the caller's stack; skip drops that many further frames.
  static Stacktrace Capture(std::size_t skip = 0);
  static Stacktrace FromPC(std::vector<const void*> pcs);

  bool Empty() const { return frames_.empty(); }
  const std::vector<const void*>& Frames() const { return frames_; }
  // One line per frame: "file:line function"; "" for frames that cannot be resolved.
  std::vector<std::string> Lines() const;

 private:
  std::vector<const void*> frames_;
};

class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string Message() const = 0;
  // The error's kind name; "" for plain text errors.
  virtual std::string Kind() const { return ""; }
  // Single-unwrap chain: the one wrapped error, or an empty Error.
  virtual Error Unwrap() const;
  // Multi-unwrap (joined errors): every wrapped error; empty when not a join.
  virtual std::vector<Error> UnwrapAll() const;
  // The error's own fields as a JSON object, when it has any.
  virtual std::optional<boost::json::object> Data() const { return std::nullopt; }
  // The stack captured where the error was built, if any.
  virtual const Stacktrace* Stack() const { return nullptr; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorObject> obj) : obj_(std::move(obj)) {}

  // A plain text error.
  static Error New(std::string message);
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }
  // "prefix: inner" wrapping inner (Go's fmt.Errorf("...: %w")). A plain text
  // error kind-wise.
  static Error Wrap(Error inner, std::string prefix);
  // A kind-named error with a message (kind shows in structured descriptions).
  static Error Kinded(std::string kind, std::string message);

  explicit operator bool() const { return obj_ != nullptr; }
  bool IsNil() const { return obj_ == nullptr; }

  std::string Message() const { return obj_ ? obj_->Message() : std::string(); }
  std::string Kind() const { return obj_ ? obj_->Kind() : std::string(); }
  Error Unwrap() const;
  std::vector<Error> UnwrapAll() const { return obj_ ? obj_->UnwrapAll() : std::vector<Error>{}; }
  std::optional<boost::json::object> Data() const { return obj_ ? obj_->Data() : std::nullopt; }
  const Stacktrace* Stack() const { return obj_ ? obj_->Stack() : nullptr; }

  const ErrorObject* Object() const { return obj_.get(); }
  const std::shared_ptr<const ErrorObject>& Shared() const { return obj_; }

  // True when this error, or any error it wraps (depth first, joins included),
  // is the very same error object as target.
  bool Is(const Error& target) const;

  // The first error in the chain (this one included) whose object is a T.
  template <typename T>
  const T* As() const {
    return static_cast<const T*>(FindIf([](const ErrorObject* o) { return dynamic_cast<const T*>(o) != nullptr; }));
  }
  // This error's object as a T, without looking into the chain.
  template <typename T>
  const T* Get() const {
    return dynamic_cast<const T*>(obj_.get());
  }

  friend bool operator==(const Error& a, const Error& b) { return a.obj_ == b.obj_; }

 private:
  template <typename Pred>
  const ErrorObject* FindIf(Pred pred) const;

  std::shared_ptr<const ErrorObject> obj_;
};

// Joins errors: empty ones are skipped; no non-empty one gives an empty Error;
// the text is the texts separated by newlines.
Error Join(std::vector<Error> errs);

// Make a typed error object into an Error.
template <typename T, typename... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error::New(std::move(message))); }

// Result<void> for "no error".
inline Result<void> Ok() { return {}; }

template <typename Pred>
const ErrorObject* Error::FindIf(Pred pred) const {
  if (!obj_) return nullptr;
  if (pred(obj_.get())) return obj_.get();
  auto many = obj_->UnwrapAll();
  if (!many.empty()) {
    for (const auto& e : many)
      if (auto* hit = e.FindIf(pred)) return hit;
    return nullptr;
  }
  return obj_->Unwrap().FindIf(pred);
}

}  // namespace norvane::utils

template <>
struct fmt::formatter<norvane::utils::Error> : fmt::formatter<std::string> {
  auto format(const norvane::utils::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Message(), ctx);
  }
};
