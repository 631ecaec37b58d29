/*
 * Fans each record out to several handlers in order, and derives new fan-outs by deriving every
 * handler in turn.
 */
#include "utils/log/multi_logger.hpp"

namespace norvane::utils::log {

bool MultiLogger::Enabled(const Context* ctx, int level) const {
  for (const auto& h : handlers_)
    if (h->Enabled(ctx, level)) return true;
  return false;
}

// Does not ask each handler's Enabled, so one with a higher minimum level receives the record too.
// The first error ends the loop and is returned.
Result<void> MultiLogger::Handle(const Context* ctx, const Record& record) const {
  for (const auto& h : handlers_) {
    auto r = h->Handle(ctx, record);
    if (!r) return r;
  }
  return {};
}

HandlerPtr MultiLogger::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<HandlerPtr> next;
  next.reserve(handlers_.size());
  // attrs is copied for each handler, as moving it would leave nothing for the next.
  for (const auto& h : handlers_) next.push_back(h->WithAttrs(attrs));
  return std::make_shared<MultiLogger>(std::move(next));
}

HandlerPtr MultiLogger::WithGroup(std::string name) const {
  std::vector<HandlerPtr> next;
  next.reserve(handlers_.size());
  for (const auto& h : handlers_) next.push_back(h->WithGroup(name));
  return std::make_shared<MultiLogger>(std::move(next));
}

}  // namespace norvane::utils::log
