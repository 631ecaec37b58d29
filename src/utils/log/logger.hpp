#pragma once
// The logger front end: a cheap value type around a shared handler.
//
//   log::Logger lg = log::Default().With(log::String("job_id", id));
//   lg.Info("job started", log::Int("slots", 4));
//   lg.Log(&ctx, log::LevelWarn, "slow", {log::Duration("took", d)});
//
// Logging calls never fail: a handler error is dropped, as a log line that
// cannot be written has nowhere better to go.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/log/handler.hpp"

namespace norvane::utils::log {

class Logger {
 public:
  // A logger that discards everything.
  Logger();
  explicit Logger(HandlerPtr handler);

  const HandlerPtr& Handler() const { return handler_; }

  // A logger whose lines all carry these attributes.
  Logger WithAttrs(std::vector<Attr> attrs) const;
  template <typename... A>
    requires(std::is_convertible_v<A, Attr> && ...)
  Logger With(A&&... attrs) const {
    return WithAttrs(MakeAttrs(std::forward<A>(attrs)...));
  }
  // A logger whose later attributes are nested in an object of this name.
  Logger WithGroup(std::string name) const;

  bool Enabled(const Context* ctx, int level) const { return handler_->Enabled(ctx, level); }

  // Writes one record stamped with the current time, if the level is enabled.
  void Log(const Context* ctx, int level, std::string_view msg, std::vector<Attr> attrs = {}) const;

  template <typename... A>
    requires(std::is_convertible_v<A, Attr> && ...)
  void Debug(std::string_view msg, A&&... attrs) const {
    LogVariadic(nullptr, LevelDebug, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
    requires(std::is_convertible_v<A, Attr> && ...)
  void Info(std::string_view msg, A&&... attrs) const {
    LogVariadic(nullptr, LevelInfo, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
    requires(std::is_convertible_v<A, Attr> && ...)
  void Warn(std::string_view msg, A&&... attrs) const {
    LogVariadic(nullptr, LevelWarn, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
    requires(std::is_convertible_v<A, Attr> && ...)
  void Error(std::string_view msg, A&&... attrs) const {
    LogVariadic(nullptr, LevelError, msg, std::forward<A>(attrs)...);
  }

  // The same with a context (the request-id handler reads it).
  template <typename... A>
    requires(std::is_convertible_v<A, Attr> && ...)
  void DebugContext(const Context* ctx, std::string_view msg, A&&... attrs) const {
    LogVariadic(ctx, LevelDebug, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
    requires(std::is_convertible_v<A, Attr> && ...)
  void InfoContext(const Context* ctx, std::string_view msg, A&&... attrs) const {
    LogVariadic(ctx, LevelInfo, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
    requires(std::is_convertible_v<A, Attr> && ...)
  void WarnContext(const Context* ctx, std::string_view msg, A&&... attrs) const {
    LogVariadic(ctx, LevelWarn, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
    requires(std::is_convertible_v<A, Attr> && ...)
  void ErrorContext(const Context* ctx, std::string_view msg, A&&... attrs) const {
    LogVariadic(ctx, LevelError, msg, std::forward<A>(attrs)...);
  }

 private:
  template <typename... A>
  static std::vector<Attr> MakeAttrs(A&&... attrs) {
    std::vector<Attr> v;
    v.reserve(sizeof...(A));
    (v.emplace_back(std::forward<A>(attrs)), ...);
    return v;
  }
  template <typename... A>
  void LogVariadic(const Context* ctx, int level, std::string_view msg, A&&... attrs) const {
    if (!handler_->Enabled(ctx, level)) return;
    Emit(ctx, level, msg, MakeAttrs(std::forward<A>(attrs)...));
  }
  void Emit(const Context* ctx, int level, std::string_view msg, std::vector<Attr> attrs) const;

  HandlerPtr handler_;
};

// The process-wide logger. Until SetDefault is called it writes JSON lines at
// INFO and above to standard error.
Logger Default();
void SetDefault(Logger logger);

}  // namespace norvane::utils::log
