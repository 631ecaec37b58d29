/*
 * Implements the nodes behind Error handles and the capture and printing of stack traces. The
 * factories choose a node type, and nodes that hold other errors build their message from them on
 * each call. Unwrap leads to a single inner error, UnwrapAll to the members of a join. Stacktrace
 * stores bare addresses and looks up names only in Lines.
 */
#include "utils/error.hpp"

#include <boost/stacktrace.hpp>

namespace norvane::utils {

// Defaults for nodes that hold no other error; WrapError overrides only the first, JoinError only
// the second.
Error ErrorObject::Unwrap() const { return {}; }
std::vector<Error> ErrorObject::UnwrapAll() const { return {}; }

namespace {

class TextError final : public ErrorObject {
 public:
  explicit TextError(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrapError final : public ErrorObject {
 public:
  WrapError(Error inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  std::string Message() const override {
    // Without a prefix the separator is left out too: "eof" stays "eof", while prefix "read" gives
    // "read: eof".
    if (prefix_.empty()) return inner_.Message();
    return prefix_ + ": " + inner_.Message();
  }
  Error Unwrap() const override { return inner_; }

 private:
  Error inner_;
  std::string prefix_;
};

class KindedError final : public ErrorObject {
 public:
  KindedError(std::string k, std::string m) : kind_(std::move(k)), msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }
  std::string Kind() const override { return kind_; }

 private:
  std::string kind_;
  std::string msg_;
};

class JoinError final : public ErrorObject {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (std::size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::string Kind() const override { return "joinError"; }
  std::vector<Error> UnwrapAll() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error Error::New(std::string message) { return MakeError<TextError>(std::move(message)); }

Error Error::Wrap(Error inner, std::string prefix) {
  // An empty inner error still yields a real error made of the prefix alone, so check for success
  // before wrapping.
  if (!inner) return New(std::move(prefix));
  return MakeError<WrapError>(std::move(inner), std::move(prefix));
}

Error Error::Kinded(std::string kind, std::string message) {
  return MakeError<KindedError>(std::move(kind), std::move(message));
}

Error Error::Unwrap() const { return obj_ ? obj_->Unwrap() : Error(); }

bool Error::Is(const Error& target) const {
  if (!target) return !obj_;
  const ErrorObject* t = target.obj_.get();
  // Matches by object identity, not text: two New("x") results differ, which is why sentinels such
  // as Canceled() return one static Error.
  return FindIf([t](const ErrorObject* o) { return o == t; }) != nullptr;
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs)
    if (e) kept.push_back(std::move(e));
  // Nothing but empty entries means no error; a single survivor is still wrapped in a JoinError.
  if (kept.empty()) return {};
  return MakeError<JoinError>(std::move(kept));
}

Stacktrace Stacktrace::Capture(std::size_t skip) {
  Stacktrace st;
  // Skip this function itself as well.
  boost::stacktrace::stacktrace raw(skip + 1, kMaxFrames);
  st.frames_.reserve(raw.size());
  for (const auto& f : raw) st.frames_.push_back(f.address());
  return st;
}

Stacktrace Stacktrace::FromPC(std::vector<const void*> pcs) {
  Stacktrace st;
  if (pcs.size() > kMaxFrames) pcs.resize(kMaxFrames);
  st.frames_ = std::move(pcs);
  return st;
}

std::vector<std::string> Stacktrace::Lines() const {
  std::vector<std::string> out;
  out.reserve(frames_.size());
  for (const void* pc : frames_) {
    boost::stacktrace::frame f(pc);
    std::string name = f.name();
    if (name.empty()) {
      // An unnamed frame keeps an empty line, so index i in the result still matches frames_[i].
      out.emplace_back();
      continue;
    }
    out.push_back(fmt::format("{}:{} {}", f.source_file(), f.source_line(), name));
  }
  return out;
}

}  // namespace norvane::utils
