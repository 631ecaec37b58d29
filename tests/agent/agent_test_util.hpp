#pragma once
// Shared helpers of the agent tests: scripted round-trippers and a peer of
// ours that plays the service's proxy ("/proxy", "/send_compliance_logs").

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../p2p/host_test_util.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "p2p/host.hpp"
#include "p2p/libp2p_http.hpp"

namespace norvane::agent::testing {

namespace asio = boost::asio;

inline http::Response MakeResponse(int status, std::string body = {}) {
  http::Response r;
  r.status = status;
  r.content_length = static_cast<std::int64_t>(body.size());
  r.body = http::StringBody(std::move(body));
  return r;
}

// A round-tripper that answers from a function and remembers what it saw
// (the request and its body text, read to the end).
class Scripted final : public http::RoundTripper {
 public:
  struct Seen {
    http::RequestPtr req;
    std::string body;
  };
  using Fn = std::function<utils::Result<http::Response>(const http::Request&)>;
  explicit Scripted(Fn fn) : fn_(std::move(fn)) {}

  asio::awaitable<utils::Result<http::Response>> RoundTrip(http::RequestPtr req) override {
    std::string body;
    if (req->body) {
      auto all = co_await http::ReadAll(*req->body, 1 << 20);
      if (all) body = *all;
    }
    {
      std::lock_guard lk(mu_);
      seen_.push_back({req, body});
    }
    co_return fn_(*req);
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  Fn fn_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Our own libp2p host playing the service's proxy: a router served on its
// "/libp2p-http" listener, and a second host (the agent's) connected to it.
class ProxyPeer {
 public:
  explicit ProxyPeer(p2p::testing::IoRunner& io) : io_(io) {
    p2p::HostOptions lo;
    lo.listen_addrs = {*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    proxy_host_ = *p2p::Host::Create(io.Ex(), lo);
    agent_host_ = *p2p::Host::Create(io.Ex(), p2p::HostOptions{});
  }
  // Stops the io threads too: the server's coroutines must not outlive it.
  ~ProxyPeer() {
    if (listener_) listener_->Close();
    agent_host_->Close();
    proxy_host_->Close();
    io_.Stop();
  }
  // Starts serving router (kept alive by the caller) and connects the agent.
  bool Serve(const http::Router& router) {
    server_ = std::make_shared<http::Server>(io_.Ex(), router);
    listener_ = p2p::StreamListener::Listen(proxy_host_);
    asio::co_spawn(io_.Ex(), ServeOn(server_, listener_), asio::detached);
    auto c = io_.Run(agent_host_->Connect(p2p::AddrInfo{proxy_host_->ID(), proxy_host_->ListenAddrs()}, {}));
    return c.has_value();
  }
  static asio::awaitable<void> ServeOn(std::shared_ptr<http::Server> s, std::shared_ptr<p2p::StreamListener> l) {
    (void)co_await s->Serve(l);
  }
  const p2p::HostPtr& agent_host() const { return agent_host_; }
  p2p::PeerId id() const { return proxy_host_->ID(); }

 private:
  p2p::testing::IoRunner& io_;
  p2p::HostPtr proxy_host_, agent_host_;
  std::shared_ptr<http::Server> server_;
  std::shared_ptr<p2p::StreamListener> listener_;
};

}  // namespace norvane::agent::testing
