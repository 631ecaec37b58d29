/*
 * Gives handlers access to the request, the answer and the chain they run in. Next drives the
 * chain through an index and an abort flag kept in the exchange, so nested calls continue one
 * walk. The JSON and String helpers both end in Data, which hands the answer to the writer.
 */
#include "http/exchange.hpp"

#include "http/router.hpp"
#include "utils/json.hpp"

namespace norvane::http {

namespace asio = boost::asio;

std::string_view Exchange::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

std::optional<std::string> Exchange::GetQuery(std::string_view key) const {
  auto params = request_.url.params();
  for (auto it = params.begin(); it != params.end(); ++it) {
    // The pair holds decoded text, so an escaped key in the URL matches its plain spelling.
    auto p = *it;
    if (p.key == key) return std::string(p.value);
  }
  return std::nullopt;
}

bool Exchange::FromTrustedProxy() const { return router_ && router_->FromTrustedProxy(request_); }

std::string Exchange::ClientIP() const {
  if (router_) return router_->ClientIP(request_);
  return RemoteIP(request_.remote_addr);
}

// With two handlers, handler 0 calling Next moves the index to 1 and runs handler 1. The index is
// then past the end, so the outer loop stops too and no handler runs twice. An abort prevents
// later handlers, but code after Next in earlier ones still runs.
asio::awaitable<void> Exchange::Next() {
  if (!handlers_) co_return;
  // The first call starts at handler 0; a call from handler i runs i+1 onwards.
  if (started_) ++index_;
  started_ = true;
  while (index_ < handlers_->size() && !aborted_) {
    co_await (*handlers_)[index_](*this);
    ++index_;
  }
}

asio::awaitable<void> Exchange::AbortWithStatusJSON(int code, const boost::json::value& body) {
  aborted_ = true;
  co_await JSON(code, body);
}

std::string Exchange::ErrorsText() const {
  std::string out;
  for (const auto& e : errors_) {
    if (!out.empty()) out.push_back('\n');
    out += e.Message();
  }
  return out;
}

void Exchange::Set(std::string key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

// The pointer is good only until the next Set, which may overwrite the value or move the list.
const std::any* Exchange::Get(std::string_view key) const {
  for (const auto& [k, v] : values_)
    if (k == key) return &v;
  return nullptr;
}

asio::awaitable<void> Exchange::JSON(int code, const boost::json::value& body) {
  std::string text = utils::json::Serialize(body);
  co_await Data(code, "application/json; charset=utf-8", text);
}

asio::awaitable<void> Exchange::String(int code, std::string_view text) {
  co_await Data(code, "text/plain; charset=utf-8", text);
}

asio::awaitable<void> Exchange::Data(int code, std::string_view content_type, std::string_view data) {
  writer_.WriteHeader(code);
  // A Content-Type the handler has already set wins over the helper's.
  if (!writer_.Header().Has("Content-Type")) writer_.Header().Set("Content-Type", content_type);
  (void)co_await writer_.Write(data);
}

}  // namespace norvane::http
