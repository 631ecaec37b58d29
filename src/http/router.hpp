#pragma once
// The HTTP router: routes with parameters (":name") and catch-alls ("*name"),
// groups, router-wide and per-group middleware run in the order registered,
// the matched route pattern for logs and metrics, a not-found chain, and the
// client address (a trusted platform header honoured only from trusted
// proxies).
//
// Routes and middleware are registered before serving starts; the trusted
// proxy settings may change at any time.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"
#include "utils/error.hpp"
#include "utils/log/writer.hpp"

namespace norvane::http {

// The IP part of a "host:port" remote address; "" when the address is not an
// IP address (a libp2p peer, for instance).
std::string RemoteIP(std::string_view remote_addr);

class RouterGroup {
 public:
  // Adds middleware for the routes registered later through this group.
  template <typename... H>
  RouterGroup& Use(H&&... handlers) {
    (UseOne(HandlerFunc(std::forward<H>(handlers))), ...);
    return *this;
  }

  // A group below this one: its routes get the prefix and run this group's
  // middleware, then the given ones.
  template <typename... H>
  RouterGroup Group(std::string_view relative_path, H&&... handlers) {
    HandlersChain extra{HandlerFunc(std::forward<H>(handlers))...};
    return MakeGroup(relative_path, std::move(extra));
  }

  // Registers a route. Throws std::logic_error on a route that conflicts with
  // an earlier one (a programming error found at start-up).
  void Handle(std::string_view method, std::string_view relative_path, HandlersChain handlers);

  template <typename... H>
  void GET(std::string_view path, H&&... h) { Handle("GET", path, {HandlerFunc(std::forward<H>(h))...}); }
  template <typename... H>
  void POST(std::string_view path, H&&... h) { Handle("POST", path, {HandlerFunc(std::forward<H>(h))...}); }
  template <typename... H>
  void PUT(std::string_view path, H&&... h) { Handle("PUT", path, {HandlerFunc(std::forward<H>(h))...}); }
  template <typename... H>
  void DELETE(std::string_view path, H&&... h) { Handle("DELETE", path, {HandlerFunc(std::forward<H>(h))...}); }
  template <typename... H>
  void HEAD(std::string_view path, H&&... h) { Handle("HEAD", path, {HandlerFunc(std::forward<H>(h))...}); }
  template <typename... H>
  void PATCH(std::string_view path, H&&... h) { Handle("PATCH", path, {HandlerFunc(std::forward<H>(h))...}); }
  template <typename... H>
  void OPTIONS(std::string_view path, H&&... h) { Handle("OPTIONS", path, {HandlerFunc(std::forward<H>(h))...}); }

  const std::string& BasePath() const { return base_path_; }

 protected:
  RouterGroup(class Router* router, std::string base_path, HandlersChain handlers)
      : router_(router), base_path_(std::move(base_path)), handlers_(std::move(handlers)) {}

  void UseOne(HandlerFunc h);
  RouterGroup MakeGroup(std::string_view relative_path, HandlersChain extra);

  class Router* router_;
  std::string base_path_;
  HandlersChain handlers_;
};

class Router : public RouterGroup {
 public:
  // A router without any handlers of its own.
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Serves one exchange: finds the route, runs its chain; unknown routes run
  // the router-wide middleware and the not-found handlers, answering 404
  // "404 page not found" when those wrote nothing.
  boost::asio::awaitable<void> ServeHTTP(Exchange& ex) const;

  // Handlers for unknown routes (after the router-wide middleware).
  template <typename... H>
  void NoRoute(H&&... handlers) {
    no_route_ = HandlersChain{HandlerFunc(std::forward<H>(handlers))...};
    RebuildNoRoute();
  }

  // The header that carries the client address when a trusted proxy sends
  // the request ("X-Real-IP"); empty turns it off.
  void SetTrustedPlatform(std::string header);
  // Proxies whose platform header is believed: IP addresses, CIDR networks,
  // or exact remote addresses of other kinds (libp2p peer ids). Fails on a
  // malformed network and then changes nothing.
  utils::Result<void> SetTrustedProxies(const std::vector<std::string>& proxies);
  // The client address of a request (see Exchange::ClientIP).
  std::string ClientIP(const Request& req) const;
  // Whether the request comes straight from a trusted proxy, whose headers
  // speaking for the end user may be believed.
  bool FromTrustedProxy(const Request& req) const;

  // Where recovered panics are printed (standard error by default).
  void SetErrorOutput(utils::log::WriterPtr w) { error_output_ = std::move(w); }
  const utils::log::WriterPtr& ErrorOutput() const { return error_output_; }

  // Every registered route as "METHOD pattern", in registration order.
  const std::vector<std::string>& Routes() const { return route_list_; }

 private:
  friend class RouterGroup;
  struct Node;
  struct Trust;

  void AddRoute(std::string_view method, const std::string& path, HandlersChain handlers);
  void RebuildNoRoute();

  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
  HandlersChain no_route_;
  HandlersChain all_no_route_;
  std::vector<std::string> route_list_;
  utils::log::WriterPtr error_output_;
  mutable std::mutex trust_mu_;
  std::shared_ptr<const Trust> trust_;
};

}  // namespace norvane::http
