#pragma once
// Cancellation contexts in the manner of Go's context package: a tree of
// contexts where cancelling a parent cancels its children, with a cause, an
// optional deadline and values. Usable from worker threads (Wait, WaitFor) and
// from asio coroutines (OnDone, or AsyncWait in utils/context_asio.hpp).
//
// A deadline that passes ends the context with DeadlineExceeded(), which is a
// time-out and not a cancellation; a plain cancel ends it with Canceled()
// ("context canceled").

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "utils/error.hpp"

namespace norvane::utils {

namespace detail {
struct ContextState;
// Deadlines the timer thread still waits for (for tests: a context that ends
// or goes away early must not leave its entry behind).
std::size_t PendingDeadlines();
}

// The standard errors of ended contexts (sentinels: compare with Error::Is).
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

class Context {
 public:
  using Clock = std::chrono::system_clock;

  // A context that is never canceled and has no values.
  Context();
  static Context Background() { return Context(); }

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // The cause given to the cancel function is what Cause() reports; an empty
  // cause means Canceled().
  static std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
  static Context WithValue(const Context& parent, std::string key, std::any value);
  // A child that keeps the parent's values but is never canceled by it.
  static Context WithoutCancel(const Context& parent);

  bool Done() const;
  // Canceled() or DeadlineExceeded() once done; empty before.
  Error Err() const;
  // The cause of the end: the cancel cause, or Err() when none was given.
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;
  // The nearest value stored under key, or an empty any.
  std::any Value(std::string_view key) const;
  template <typename T>
  std::optional<T> ValueAs(std::string_view key) const {
    std::any v = Value(key);
    if (auto* p = std::any_cast<T>(&v)) return *p;
    return std::nullopt;
  }

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or the duration passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Calls fn once when the context ends (at once, on this thread, when it has
  // already ended; otherwise on the thread that ends it). The returned handle
  // unregisters the callback when destroyed or reset.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<detail::ContextState> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  const std::shared_ptr<detail::ContextState>& State() const { return state_; }

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace norvane::utils
