#pragma once
// HTTP over libp2p streams ("/libp2p-http"): every HTTP exchange uses a new
// stream. The server side hands incoming streams to the HTTP server as
// connections whose addresses are peer ids (network "libp2p"); the client
// side opens one stream per exchange.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "http/listener.hpp"
#include "p2p/host.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace norvane::p2p {

inline constexpr std::string_view kLibp2pHttpProtocol = "/libp2p-http";

// Incoming streams of a protocol as an http::Listener. While nobody accepts,
// a new stream waits (its peer sees no answer yet); after Close the handler
// is removed and streams that were still waiting, or arrive in between, are
// reset.
class StreamListener final : public http::Listener {
 public:
  // Whether streams of this peer may reach the HTTP server; others are
  // reset as they arrive. Unset: every peer.
  using Admit = std::function<bool(const PeerId&)>;

  static std::shared_ptr<StreamListener> Listen(const HostPtr& host,
                                                std::string protocol = std::string(kLibp2pHttpProtocol),
                                                Admit admit = {});
  ~StreamListener() override;

  boost::asio::awaitable<utils::Result<utils::ByteStreamPtr>> Accept() override;
  void Close() override;
  // Our peer id.
  std::string Address() const override { return address_; }

  struct State;

 private:
  StreamListener() = default;
  std::shared_ptr<State> st_;
  std::string address_;
};

// Opens a "/libp2p-http" stream to the peer for one HTTP exchange (dialling
// the peer's last known addresses when not connected).
boost::asio::awaitable<utils::Result<utils::ByteStreamPtr>> DialHttpStream(Host& host, PeerId peer,
                                                                          utils::Context ctx = {});

// A client transport for "libp2p://<peer id>/path" URLs: the request's Host
// (when set) names the peer instead of the URL's host. Each exchange opens a
// new "/libp2p-http" stream, which ends with the response body; a failed dial
// fails the request. Register it for the scheme "libp2p".
http::RoundTripperPtr NewLibp2pTransport(const HostPtr& host);

}  // namespace norvane::p2p
