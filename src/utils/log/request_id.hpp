#pragma once
// Adds the request id found in the record's context to every record, so each
// line written while serving a request can be tied to it.

#include <string>
#include <string_view>

#include "utils/log/handler.hpp"

namespace norvane::utils::log {

// The context value key under which the HTTP layers store the request id.
inline constexpr std::string_view kRequestIDKey = "X-Request-ID";
// The attribute key the id is logged under.
inline constexpr std::string_view kRequestIDAttr = "request-id";

// The request id stored in ctx under kRequestIDKey; "" when ctx is null, the
// value is missing or is not text.
std::string RequestIDFromContext(const Context* ctx);

class RequestIDHandler final : public Handler {
 public:
  explicit RequestIDHandler(HandlerPtr inner) : inner_(std::move(inner)) {}

  bool Enabled(const Context* ctx, int level) const override { return inner_->Enabled(ctx, level); }
  // Adds "request-id" unless the id is empty or the record already carries
  // that same attribute, then passes the record on.
  Result<void> Handle(const Context* ctx, const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string name) const override;

  const HandlerPtr& Inner() const { return inner_; }

 private:
  HandlerPtr inner_;
};

}  // namespace norvane::utils::log
