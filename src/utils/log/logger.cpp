/*
 * Passes log calls on to a handler and holds the process-wide logger. The constructors replace a
 * null handler with one that discards, so the other methods use it unchecked. Default and
 * SetDefault reach one shared slot under the same mutex.
 */
#include "utils/log/logger.hpp"

#include <mutex>

#include "utils/log/json_handler.hpp"

namespace norvane::utils::log {

Logger::Logger() : handler_(std::make_shared<NullHandler>()) {}

Logger::Logger(HandlerPtr handler) : handler_(handler ? std::move(handler) : std::make_shared<NullHandler>()) {}

Logger Logger::WithAttrs(std::vector<Attr> attrs) const {
  if (attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string name) const {
  if (name.empty()) return *this;
  return Logger(handler_->WithGroup(std::move(name)));
}

void Logger::Log(const Context* ctx, int level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!handler_->Enabled(ctx, level)) return;
  Emit(ctx, level, msg, std::move(attrs));
}

// Does not test the level itself; Log and LogVariadic do that before calling.
void Logger::Emit(const Context* ctx, int level, std::string_view msg, std::vector<Attr> attrs) const {
  Record r(Clock::now(), static_cast<Level>(level), std::string(msg), std::move(attrs));
  // A line that cannot be written has nowhere better to go.
  (void)handler_->Handle(ctx, r);
}

namespace {

std::mutex& DefaultMutex() {
  static std::mutex mu;
  return mu;
}

// Built on first use; callers must hold DefaultMutex while they touch the returned reference.
Logger& DefaultSlot() {
  static Logger logger(std::make_shared<JSONHandler>(StderrWriter(), LevelInfo));
  return logger;
}

}  // namespace

Logger Default() {
  std::lock_guard lock(DefaultMutex());
  // The copy is made under the lock, so a later SetDefault leaves loggers already handed out
  // unchanged.
  return DefaultSlot();
}

void SetDefault(Logger logger) {
  std::lock_guard lock(DefaultMutex());
  DefaultSlot() = std::move(logger);
}

}  // namespace norvane::utils::log
