/*
 * Logs one entry per HTTP exchange, inbound and outbound, and makes sure each carries a request
 * id. The inbound middleware stores the id in the request, the response and the context, runs the
 * rest of the chain, then logs the outcome. For outbound requests, RequestLoggingTransport and
 * LoggingClient wrap their inner sender in a SendFunc and share NewRequestLogging, which times the
 * call and logs its result. Callers can attach extra attributes to a context with
 * LogAttrsOutgoingRequest, and the outbound entry picks them up from there.
 */
#include "http/request_logging.hpp"

#include <charconv>

#include "utils/log/level.hpp"
#include "utils/uuid.hpp"

namespace norvane::http {

namespace asio = boost::asio;
namespace log = utils::log;

namespace {

using AttrList = std::shared_ptr<const std::vector<log::Attr>>;

// Accepts a value only if all of it is a number above zero: "120" gives 120, while "", "0", "-5",
// "12a" and a number too big for 64 bits give nullopt.
std::optional<std::int64_t> PositiveInt(std::string_view v) {
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n <= 0) return std::nullopt;
  return n;
}

}  // namespace

int LevelForStatus(int status) {
  if (status >= 500) return log::LevelError;
  if (status >= 400) return log::LevelWarn;
  return log::LevelInfo;
}

std::string GetRequestID(const utils::Context& ctx) {
  return ctx.ValueAs<std::string>(kRequestIDKey).value_or(std::string());
}

// Copies the attributes already in ctx into a new list, so ctx and other contexts derived from it
// keep theirs. The explicit AttrList conversion stores the same pointer-to-const type that
// OutgoingRequestLogAttrs asks for.
utils::Context LogAttrsOutgoingRequest(const utils::Context& ctx, std::vector<log::Attr> attrs) {
  auto list = std::make_shared<std::vector<log::Attr>>(OutgoingRequestLogAttrs(ctx));
  for (auto& a : attrs) list->push_back(std::move(a));
  return utils::Context::WithValue(ctx, std::string(kRequestLogAttrsKey), AttrList(std::move(list)));
}

std::vector<log::Attr> OutgoingRequestLogAttrs(const utils::Context& ctx) {
  auto list = ctx.ValueAs<AttrList>(kRequestLogAttrsKey);
  // Covers both a missing value and a stored null pointer.
  if (!list || !*list) return {};
  return **list;
}

// The returned coroutine reads logger through the closure, so the HandlerFunc must stay alive
// until the coroutine ends.
HandlerFunc InboundRequestLogging(log::Logger logger) {
  return [logger = std::move(logger)](Exchange& ex) -> asio::awaitable<void> {
    auto start = std::chrono::system_clock::now();
    std::string path = ex.Req().Path();

    // An id sent by the client is kept; a new one is made only when the header is missing or
    // empty. All three places are set before Next, so that later handlers see the id and the
    // response header is there before they write.
    std::string id(ex.Req().header.Get(kRequestIDHeader));
    if (id.empty()) id = utils::UUID();
    ex.Req().header.Set(kRequestIDHeader, id);
    ex.Writer().Header().Set(kRequestIDHeader, id);
    ex.SetCtx(utils::Context::WithValue(ex.Ctx(), std::string(kRequestIDKey), id));

    co_await ex.Next();

    // The status, and with it the level, is known only after the chain has run.
    int status = ex.Writer().Status();
    int level = LevelForStatus(status);
    const utils::Context& ctx = ex.Ctx();
    // Most requests are below the level written: their entry is not built.
    if (!logger.Enabled(&ctx, level)) co_return;
    // Looked up after Next because handlers set it while they run. A value that is not a
    // std::string leaves the original path in place.
    if (const std::any* redacted = ex.Get(kLogPathKey))
      if (const auto* p = std::any_cast<std::string>(redacted)) path = *p;
    auto end = std::chrono::system_clock::now();
    std::vector<log::Attr> attrs;
    attrs.reserve(14);
    attrs.push_back(log::Int("http-status", status));
    attrs.push_back(log::String("method", ex.Req().method));
    attrs.push_back(log::String("path", path));
    attrs.push_back(log::String("route", ex.FullPath()));
    attrs.push_back(log::String("ip", ex.ClientIP()));
    attrs.push_back(log::Duration("latency", end - start));
    attrs.push_back(log::String("user-agent", std::string(ex.Req().header.Get("User-Agent"))));
    attrs.push_back(log::Time("time", end));
    if (ex.Req().content_length > 0) attrs.push_back(log::Int64("request-content-length", ex.Req().content_length));
    if (const std::string* ct = ex.Req().header.Find("Content-Type"))
      attrs.push_back(log::String("request-content-type", *ct));
    // Taken from the response header, so the attribute is left out when the header is absent or
    // not a positive number.
    if (auto n = PositiveInt(ex.Writer().Header().Get("Content-Length")))
      attrs.push_back(log::Int64("response-content-length", *n));
    if (const std::string* ct = ex.Writer().Header().Find("Content-Type"))
      attrs.push_back(log::String("response-content-type", *ct));
    attrs.push_back(log::String("request-id", id));

    // For 400 and above the message is the text of the errors collected on the exchange, not the
    // fixed phrase.
    if (level == log::LevelInfo) {
      logger.Log(&ctx, level, "Inbound request", std::move(attrs));
    } else {
      logger.Log(&ctx, level, ex.ErrorsText(), std::move(attrs));
    }
  };
}

// logger is held by reference across the suspension, so it must outlive the whole exchange.
asio::awaitable<utils::Result<Response>> NewRequestLogging(const log::Logger& logger, RequestPtr req,
                                                           SendFunc send) {
  auto start = std::chrono::system_clock::now();
  // The id comes from the request's own header, not from its context. A new one is written to req
  // before sending, so it goes out with the request.
  std::string id(req->header.Get(kRequestIDHeader));
  if (id.empty()) {
    id = utils::UUID();
    req->header.Set(kRequestIDHeader, id);
  }
  // What the request looked like when it left (the transport may rewrite it).
  std::string method = req->method;
  std::string path(req->url.path());
  std::string hostname(req->url.host_address());
  std::string host = req->host;
  std::int64_t content_length = req->content_length;
  std::string content_type(req->header.Get("Content-Type"));
  bool has_content_type = req->header.Has("Content-Type");

  // Passes a copy of the pointer, since req is still needed below when there is no response.
  auto res = co_await send(req);

  auto end = std::chrono::system_clock::now();
  std::vector<log::Attr> attrs;
  attrs.reserve(16);
  attrs.push_back(log::String("request-id", id));
  attrs.push_back(log::Time("time", end));
  attrs.push_back(log::String("method", method));
  attrs.push_back(log::String("path", path));
  attrs.push_back(log::String("hostname", hostname));
  attrs.push_back(log::Duration("latency", end - start));
  if (!host.empty()) attrs.push_back(log::String("host", host));
  if (content_length > 0) attrs.push_back(log::Int64("request-content-length", content_length));
  if (has_content_type) attrs.push_back(log::String("request-content-type", content_type));
  // Prefers the context of the request the response names, which may differ from the one passed
  // in. The reference points into res or req, and both live until the coroutine ends.
  const utils::Context& ctx = (res && res->request) ? res->request->ctx : req->ctx;
  for (auto& a : OutgoingRequestLogAttrs(ctx)) attrs.push_back(std::move(a));

  // A failed send has no status, so it is logged as an error with its cause, and the failure is
  // still returned to the caller.
  if (!res) {
    attrs.push_back(log::Err("error", res.error()));
    logger.Log(&ctx, log::LevelError, "Outbound request", std::move(attrs));
    co_return res;
  }
  // Leaves out both 0 and -1, the mark for an unknown length.
  if (res->content_length > 0) attrs.push_back(log::Int64("response-content-length", res->content_length));
  if (const std::string* ct = res->header.Find("Content-Type")) attrs.push_back(log::String("response-content-type", *ct));
  attrs.push_back(log::Int("http-status", res->status));
  logger.Log(&ctx, LevelForStatus(res->status), "Outbound request", std::move(attrs));
  co_return res;
}

asio::awaitable<utils::Result<Response>> RequestLoggingTransport::RoundTrip(RequestPtr req) {
  // The function is a named local: g++ 12 destroys class-type temporaries
  // passed to a coroutine inside a co_await expression twice.
  auto t = transport_;
  SendFunc send = [t](RequestPtr r) { return t->RoundTrip(std::move(r)); };
  co_return co_await NewRequestLogging(logger_, std::move(req), send);
}

asio::awaitable<utils::Result<Response>> LoggingClient::Do(RequestPtr req) {
  // The lambda holds its own shared pointer, which keeps the inner client alive during the send;
  // logger_ is still read through this object. send is a named local for the same reason as in
  // RoundTrip.
  auto c = client_;
  SendFunc send = [c](RequestPtr r) { return c->Do(std::move(r)); };
  co_return co_await NewRequestLogging(logger_, std::move(req), send);
}

}  // namespace norvane::http
