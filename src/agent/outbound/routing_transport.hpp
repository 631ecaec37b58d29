#pragma once
// The agent's outbound round-tripper. Requests to a peer ("libp2p://<peer
// id>/...") go over libp2p. Everything else goes straight to the internet,
// unless the agent was told (proxy_all_outbound) or has learned that the
// internet is blocked, or the URL's host is an IP literal or resolves to an
// address of this machine or its link (see reach.hpp): then the request is
// relayed through the current proxy's "/proxy" endpoint, which performs it
// for us. The switch to relaying
// happens the first time a direct attempt fails like a blocked network does,
// and lasts for the rest of the run.
//
// Threading: RoundTrip may run on many coroutines at once; the relay flag is
// atomic and the current proxy is read once per request.

#include <atomic>
#include <memory>
#include <string>

#include "agent/current_proxy.hpp"
#include "http/client.hpp"
#include "p2p/host.hpp"
#include "utils/log/logger.hpp"

namespace norvane::agent {

struct RoutingTransportOptions {
  // To the internet; also serves "libp2p" URLs when it is a scheme registry.
  http::RoundTripperPtr direct;
  // HTTP over "/libp2p-http" streams.
  http::RoundTripperPtr proxied;
  std::shared_ptr<const CurrentProxy> proxy;
  std::string user_agent;
  // Relay everything from the start.
  bool proxy_all_outbound = false;
  // Development: relayed requests carry "proxied-host" in their request log line.
  bool debug_mode = false;
  utils::log::Logger logger;
};

class RoutingTransport final : public http::RoundTripper {
 public:
  explicit RoutingTransport(RoutingTransportOptions opts);

  boost::asio::awaitable<utils::Result<http::Response>> RoundTrip(http::RequestPtr req) override;

  bool ProxyAllOutbound() const { return proxy_all_.load(std::memory_order_acquire); }

  // The request rewritten for the current proxy's "/proxy" endpoint: scheme
  // "libp2p", host the proxy's peer id, the original URL in the "url" query
  // parameter, the original Host in "X-Forwarded-Host". Fails when no proxy
  // is registered yet.
  utils::Result<http::RequestPtr> ProxyRequest(const http::Request& req) const;

 private:
  boost::asio::awaitable<utils::Result<http::Response>> Relay(const http::Request& req);
  // Relays a request whose direct attempt failed, with a fresh body when it
  // has one; the direct failure when the body cannot be had again.
  boost::asio::awaitable<utils::Result<http::Response>> RelayAgain(const http::Request& req,
                                                                   utils::Result<http::Response> direct);

  RoutingTransportOptions opts_;
  std::atomic<bool> proxy_all_;
};

// Whether a direct failure looks like a network that blocks the internet: a
// time-out (an expired request deadline included), a refused connection, an
// unknown host name, an untrusted certificate or one naming another host.
bool DetectBlockedRequest(const utils::Error& err);

// Whether the failure happened before any byte of the request left (dialling,
// name resolution, TLS handshake), so sending it again cannot repeat it.
bool FailedBeforeSending(const utils::Error& err);

// Go's url.QueryEscape: form encoding (space as '+', everything but
// [A-Za-z0-9_.~-] percent-encoded).
std::string FormEncode(std::string_view text);

// The agent's outbound client: request logging over an HTTP client whose
// transport is a RoutingTransport. The direct side speaks http and https
// (and "libp2p" through the host); the proxied side is HTTP over libp2p on
// the same host.
struct OutboundClientOptions {
  std::shared_ptr<const CurrentProxy> proxy;
  std::string user_agent;
  bool proxy_all_outbound = false;
  bool debug_mode = false;
  utils::log::Logger logger;
  http::TransportOptions direct_transport;
};
struct OutboundClient {
  std::shared_ptr<RoutingTransport> routing;
  std::shared_ptr<http::Doer> client;  // logs every exchange
};
OutboundClient NewOutboundClient(boost::asio::any_io_executor ex, const p2p::HostPtr& host, OutboundClientOptions opts);

}  // namespace norvane::agent
