/*
 * Sends each outbound request over one of two round-trippers, and turns a request into a "/proxy"
 * call when it must be relayed. RoundTrip picks the path: libp2p URLs go to the proxied side as
 * they are, IP literals and all traffic after the switch go through Relay, and the rest is tried
 * directly first. A failed direct attempt may be repeated through RelayAgain, which needs a body
 * that can be had anew. The requests share one flag, which is set on a failure that looks like a
 * blocked network and is not cleared here. NewOutboundClient wires the parts together.
 */
#include "agent/outbound/routing_transport.hpp"

#include "agent/outbound/reach.hpp"

#include <boost/url/parse.hpp>

#include "http/errors.hpp"
#include "http/request_logging.hpp"
#include "p2p/libp2p_http.hpp"

namespace norvane::agent {

namespace asio = boost::asio;
namespace log = utils::log;

namespace {

std::string HostWithoutPort(const boost::urls::url& u) {
  // For "[::1]" the brackets are not part of the address.
  if (u.host_type() == boost::urls::host_type::ipv6) return std::string(u.host_ipv6_address().to_string());
  return std::string(u.host());
}

bool IsIPLiteral(const boost::urls::url& u) {
  auto t = u.host_type();
  return t == boost::urls::host_type::ipv4 || t == boost::urls::host_type::ipv6;
}

// Methods that servers must be able to take twice.
bool SafeToRepeat(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

}  // namespace

// Works byte by byte, so UTF-8 text is escaped per byte: "é" (C3 A9) becomes "%C3%A9". The loop
// variable is unsigned so that c >> 4 stays within 0 to 15 for bytes above 127.
std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool DetectBlockedRequest(const utils::Error& err) {
  return http::IsTimeout(err) || http::IsConnectionRefused(err) || http::IsHostNotFound(err) ||
         http::IsTLSCertificateError(err) || http::IsTLSHostnameError(err);
}

// An error that holds no NetError gives false, which callers must read as "may have been sent".
bool FailedBeforeSending(const utils::Error& err) {
  const auto* ne = err.As<http::NetError>();
  return ne && (ne->Op() == "dial" || ne->Op() == "tls");
}

RoutingTransport::RoutingTransport(RoutingTransportOptions opts)
    : opts_(std::move(opts)), proxy_all_(opts_.proxy_all_outbound) {
  // Keeps the pointer non-null, so ProxyRequest can call Load without a test.
  if (!opts_.proxy) opts_.proxy = std::make_shared<CurrentProxy>();
}

utils::Result<http::RequestPtr> RoutingTransport::ProxyRequest(const http::Request& req) const {
  const auto host = HostWithoutPort(req.url);
  const auto peer = opts_.proxy->Load();
  if (peer.Empty())
    return utils::Fail(utils::Error::Format("cannot relay the request to {}: no proxy is registered yet", host));

  // The rewrite works on a copy, so the caller's request keeps its URL and headers and can still
  // be used after a failed relay.
  auto out = std::make_shared<http::Request>(req);
  if (opts_.debug_mode) out->ctx = http::LogAttrsOutgoingRequest(out->ctx, {log::String("proxied-host", host)});
  // The value is copied before Set, since h points into the header that Set is about to change. An
  // explicit Host header takes precedence over the host field handled below.
  if (const auto* h = out->header.Find("Host")) {
    const std::string value = *h;
    out->header.Set("X-Forwarded-Host", value);
    out->header.Del("Host");
  }
  // A host field that differs from the URL's host and port was chosen by the caller. It is passed
  // on as X-Forwarded-Host, because out->host ends up naming the peer.
  const std::string url_host(req.url.encoded_host_and_port());
  if (!out->host.empty() && out->host != url_host) {
    if (!out->header.Has("X-Forwarded-Host")) out->header.Set("X-Forwarded-Host", out->host);
    out->host = url_host;
  }
  // The original URL is encoded whole, so that its own query stays inside the "url" parameter:
  // "/x?y=1&z=2" becomes "%2Fx%3Fy%3D1%26z%3D2". Unencoded, "&z=2" would read as a second
  // parameter of the relay call.
  const std::string original(req.url.buffer());
  const std::string text = "libp2p://" + peer.ToString() + "/proxy?url=" + FormEncode(original);
  auto relayed = boost::urls::parse_uri(text);
  if (!relayed) return utils::Fail(utils::Error::Format("cannot relay the request: {}", relayed.error().message()));
  out->url = boost::urls::url(*relayed);
  out->host = peer.ToString();
  return out;
}

asio::awaitable<utils::Result<http::Response>> RoutingTransport::Relay(const http::Request& req) {
  auto relayed = ProxyRequest(req);
  if (!relayed) co_return utils::Fail(relayed.error());
  co_return co_await opts_.proxied->RoundTrip(*relayed);
}

// The order of the tests matters. The user agent is set first so that relayed copies carry it too,
// and libp2p URLs are taken out before the relay test so that a call to a peer is not wrapped in
// "/proxy" once everything is relayed.
asio::awaitable<utils::Result<http::Response>> RoutingTransport::RoundTrip(http::RequestPtr req) {
  req->header.Set("User-Agent", opts_.user_agent);
  if (req->url.scheme() == "libp2p") co_return co_await opts_.proxied->RoundTrip(req);
  if (IsIPLiteral(req->url) || ProxyAllOutbound()) co_return co_await Relay(*req);

  auto direct = co_await opts_.direct->RoundTrip(req);
  if (direct) co_return direct;
  const auto host = HostWithoutPort(req->url);
  // Tested before DetectBlockedRequest and without touching the flag: a name that leads to a local
  // address says nothing about the internet, so later requests still go direct.
  if (direct.error().Is(http::ErrAddressRefused())) {
    // A name that leads to this machine or its link is treated like an IP
    // literal: the proxy performs the request, never the agent itself.
    opts_.logger.Info("Relaying a request for a local address through the proxy", log::Err("error", direct.error()),
                      log::String("context", "RoundTrip"), log::String("hostname", host));
    co_return co_await RelayAgain(*req, direct);
  }
  if (!DetectBlockedRequest(direct.error())) co_return direct;

  // Set before deciding whether this request may be repeated. A POST that times out after it was
  // sent returns its error to the caller, but the next request is already relayed.
  proxy_all_.store(true, std::memory_order_release);
  opts_.logger.Warn("Failed to connect to the internet, attempting to proxy request", log::Err("error", direct.error()),
                    log::String("context", "RoundTrip"), log::String("hostname", host));

  // A request the server may have started to act on is not sent a second
  // time unless repeating it is harmless.
  if (!SafeToRepeat(req->method) && !FailedBeforeSending(direct.error())) co_return direct;
  co_return co_await RelayAgain(*req, direct);
}

asio::awaitable<utils::Result<http::Response>> RoutingTransport::RelayAgain(const http::Request& req,
                                                                            utils::Result<http::Response> direct) {
  // A body with content_length 0 counts as no body. The copy then drops the pointer, so a stream
  // the direct attempt may have touched is not sent again.
  const bool has_body = req.body && req.content_length != 0;
  if (!has_body) {
    auto copy = req;
    copy.body = nullptr;
    copy.content_length = 0;
    co_return co_await Relay(copy);
  }
  // The direct attempt may have read part of the first body, so only a new one from get_body is
  // relayed. When get_body is unset or fails, control falls through to the direct error.
  if (req.get_body) {
    auto fresh = req.get_body();
    if (fresh) {
      auto copy = req;
      copy.body = *fresh;
      co_return co_await Relay(copy);
    }
  }
  opts_.logger.Debug("Failed to get new body for request to be proxied", log::Err("error", direct.error()),
                     log::String("context", "RoundTrip"), log::String("hostname", HostWithoutPort(req.url)));
  co_return direct;
}

OutboundClient NewOutboundClient(asio::any_io_executor ex, const p2p::HostPtr& host, OutboundClientOptions opts) {
  auto libp2p = p2p::NewLibp2pTransport(host);
  // The service names the URLs the agent fetches: none of them reaches this
  // machine or its link directly (see reach.hpp).
  if (!opts.direct_transport.check_address)
    opts.direct_transport.check_address = [reach = DirectReach{}](const boost::asio::ip::address& a) {
      return reach.Check(a);
    };
  // Built only after check_address has been filled in, because the options are handed over here.
  // Both web schemes share this transport and with it the same address check.
  auto web = http::Transport::New(ex, opts.direct_transport);
  auto direct = std::make_shared<http::SchemeRegistry>();
  direct->Register("http", web);
  direct->Register("https", web);
  direct->Register("libp2p", libp2p);
  auto routing = std::make_shared<RoutingTransport>(RoutingTransportOptions{
      .direct = direct,
      .proxied = libp2p,
      .proxy = std::move(opts.proxy),
      .user_agent = std::move(opts.user_agent),
      .proxy_all_outbound = opts.proxy_all_outbound,
      .debug_mode = opts.debug_mode,
      .logger = opts.logger,
  });
  // The returned routing is the object the client sends through, so a caller can ask it whether
  // the switch to relaying has happened.
  auto inner = std::make_shared<http::Client>(routing);
  return OutboundClient{routing, std::make_shared<http::LoggingClient>(inner, opts.logger)};
}

}  // namespace norvane::agent
