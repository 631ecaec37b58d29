#pragma once
// Request logging in both directions: one line per inbound request (router
// middleware) and per outbound request (a round-tripper and a client
// wrapper), each tied to its request id.
//
// Levels: info below 400, warn for 400 to 499, error from 500 and for
// transport failures.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "http/exchange.hpp"
#include "utils/context.hpp"
#include "utils/log/logger.hpp"

namespace norvane::http {

inline constexpr std::string_view kRequestIDHeader = "X-Request-ID";
// The context key of the inbound request id (the same key the logger's
// request-id handler reads).
inline constexpr std::string_view kRequestIDKey = "X-Request-ID";
// The context key of the attributes added to outbound request lines.
inline constexpr std::string_view kRequestLogAttrsKey = "request-log-attrs";

// The exchange value (a std::string) that replaces the request path in the
// "Inbound request" line: handlers whose path carries a secret (a token in
// "/downloads/:id") set it to a redacted form.
inline constexpr std::string_view kLogPathKey = "log-path";

// The level for an answer's status.
int LevelForStatus(int status);

// The inbound request id stored in ctx; "" when there is none.
std::string GetRequestID(const utils::Context& ctx);

// A context whose outbound request lines also carry attrs, after the ones
// already attached to ctx.
utils::Context LogAttrsOutgoingRequest(const utils::Context& ctx, std::vector<utils::log::Attr> attrs);
// The attributes attached to ctx (empty when none).
std::vector<utils::log::Attr> OutgoingRequestLogAttrs(const utils::Context& ctx);

// Router middleware: request ids and the "Inbound request" line.
HandlerFunc InboundRequestLogging(utils::log::Logger logger);

using SendFunc = std::function<boost::asio::awaitable<utils::Result<Response>>(RequestPtr)>;

// Sends req with send and logs the exchange as "Outbound request"; returns
// what send returned, unchanged.
boost::asio::awaitable<utils::Result<Response>> NewRequestLogging(const utils::log::Logger& logger, RequestPtr req,
                                                                  SendFunc send);

// A round-tripper that logs every exchange of the one it wraps.
class RequestLoggingTransport final : public RoundTripper {
 public:
  RequestLoggingTransport(utils::log::Logger logger, RoundTripperPtr transport)
      : logger_(std::move(logger)), transport_(std::move(transport)) {}
  boost::asio::awaitable<utils::Result<Response>> RoundTrip(RequestPtr req) override;

 private:
  utils::log::Logger logger_;
  RoundTripperPtr transport_;
};

// A client whose Do logs every exchange.
class LoggingClient final : public Doer {
 public:
  LoggingClient(std::shared_ptr<Doer> client, utils::log::Logger logger)
      : client_(std::move(client)), logger_(std::move(logger)) {}
  boost::asio::awaitable<utils::Result<Response>> Do(RequestPtr req) override;
  const std::shared_ptr<Doer>& Inner() const { return client_; }

 private:
  std::shared_ptr<Doer> client_;
  utils::log::Logger logger_;
};

}  // namespace norvane::http
