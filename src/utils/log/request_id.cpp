/*
 * Finds a request id in the context and puts it on records on their way to the wrapped handler.
 * Handle passes the record through untouched when there is no id or it is already there.
 */
#include "utils/log/request_id.hpp"

#include <algorithm>

#include "utils/context.hpp"

namespace norvane::utils::log {

std::string RequestIDFromContext(const Context* ctx) {
  if (!ctx) return {};
  std::any v = ctx->Value(kRequestIDKey);
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so other types
  // fall through to the empty result.
  if (auto* s = std::any_cast<std::string>(&v)) return *s;
  if (auto* c = std::any_cast<const char*>(&v); c && *c) return *c;
  return {};
}

Result<void> RequestIDHandler::Handle(const Context* ctx, const Record& record) const {
  std::string id = RequestIDFromContext(ctx);
  if (id.empty()) return inner_->Handle(ctx, record);
  bool carried = std::any_of(record.attrs.begin(), record.attrs.end(), [&](const Attr& a) {
    return a.key == kRequestIDAttr && a.value.GetKind() == Value::Kind::String && a.value.AsString() == id;
  });
  if (carried) return inner_->Handle(ctx, record);
  // The record is const, so the attribute goes on a copy.
  Record with = record;
  with.attrs.push_back(String(std::string(kRequestIDAttr), std::move(id)));
  return inner_->Handle(ctx, with);
}

// Wrapping the derived handler again keeps the id on records logged through it.
HandlerPtr RequestIDHandler::WithAttrs(std::vector<Attr> attrs) const {
  return std::make_shared<RequestIDHandler>(inner_->WithAttrs(std::move(attrs)));
}

HandlerPtr RequestIDHandler::WithGroup(std::string name) const {
  return std::make_shared<RequestIDHandler>(inner_->WithGroup(std::move(name)));
}

}  // namespace norvane::utils::log
