#pragma once
// Fan-out to an ordered list of handlers. Enabled when any member is; a
// record goes to every member in order (members do not filter it again by
// their own level), and the first member error stops the fan-out and is
// returned. A job's logger fans out to its own log and the agent's log this
// way, so a line either level accepts appears in both.

#include <vector>

#include "utils/log/handler.hpp"

namespace norvane::utils::log {

class MultiLogger final : public Handler {
 public:
  explicit MultiLogger(std::vector<HandlerPtr> handlers) : handlers_(std::move(handlers)) {}

  const std::vector<HandlerPtr>& Handlers() const { return handlers_; }

  bool Enabled(const Context* ctx, int level) const override;
  Result<void> Handle(const Context* ctx, const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string name) const override;

 private:
  std::vector<HandlerPtr> handlers_;
};

}  // namespace norvane::utils::log
