#pragma once
// libp2p over QUIC v1 ("/ip4/../udp/P/quic-v1"): the libp2p TLS handshake
// inside QUIC (TLS 1.3, ALPN "libp2p", certificates of tls_cert.hpp), each
// libp2p stream one bidirectional QUIC stream. The connection core is
// ngtcp2 with its GnuTLS crypto backend, driven entirely from our executor:
// one strand per UDP socket runs the socket, the connections on it and
// their timers.
//
// Half-close is a FIN; Reset() sends RESET_STREAM and STOP_SENDING.
// Destroying a stream whose write side is open resets it; destroying a
// half-closed one stops the peer's sending (STOP_SENDING) and keeps the FIN.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "p2p/keys.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/muxed_conn.hpp"
#include "p2p/peer_id.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace norvane::p2p {

inline constexpr std::string_view kQuicTransportName = "quic-v1";
inline constexpr std::string_view kTlsSecurityName = "/tls/1.0.0";

struct QuicOptions {
  // The whole handshake, so a blocked UDP path falls through to the next
  // address (TCP) quickly.
  std::chrono::milliseconds handshake_timeout{5000};
  // Offered to the peer; the smaller of both sides' values applies.
  std::chrono::milliseconds max_idle_timeout{30000};
  // A PING after this much quiet keeps NAT bindings and the peer's idle
  // timer alive; zero sends none.
  std::chrono::milliseconds keepalive_interval{10000};
  // Streams the peer may have open at once (replenished as they close).
  std::uint64_t max_streams = 1024;
  // Inbound streams waiting for AcceptStream; more are reset.
  std::size_t max_accept_backlog = 256;
  // Flow-control windows: initial per stream and per connection, grown by
  // ngtcp2 while the reader keeps up, never beyond the max values. These
  // bound what a peer can make us buffer.
  std::uint64_t stream_window = 1024 * 1024;
  std::uint64_t max_stream_window = 16 * 1024 * 1024;
  std::uint64_t conn_window = 4 * 1024 * 1024;
  std::uint64_t max_conn_window = 32 * 1024 * 1024;
  // Bytes a stream's writer may have queued and not yet acknowledged.
  std::size_t max_send_buffer = 8 * 1024 * 1024;
  // Connections in their handshake on a listener. From retry_threshold on, a
  // new client must first prove its address with a Retry round trip; at
  // max_handshaking, a proven client takes the place of the oldest unproven
  // handshake and other Initials are dropped.
  std::size_t retry_threshold = 64;
  std::size_t max_handshaking = 128;
  // Wall clock for certificate validity (injected by tests).
  std::function<std::chrono::system_clock::time_point()> wall_clock;
};

// True for /ip4|ip6|dns|dns4|dns6/<host>/udp/<port>/quic-v1 (with an
// optional trailing /p2p/).
bool IsQuicMultiaddr(const Multiaddr& addr);
Multiaddr QuicEndpointMultiaddr(const boost::asio::ip::udp::endpoint& ep);

// Dials addr and runs the handshake; the peer must be `expected` when set.
// Fails when ctx ends or the handshake time limit passes.
boost::asio::awaitable<utils::Result<SecuredConn>> QuicDial(boost::asio::any_io_executor ex, Multiaddr addr,
                                                           const Ed25519PrivateKey& identity,
                                                           std::optional<PeerId> expected, QuicOptions opts,
                                                           utils::Context ctx);

class QuicListener {
 public:
  struct Impl;
  // Binds /ip4|ip6/<ip>/udp/<port>/quic-v1 (port 0 picks one).
  static utils::Result<std::shared_ptr<QuicListener>> Listen(boost::asio::any_io_executor ex, const Multiaddr& addr,
                                                             const Ed25519PrivateKey& identity, QuicOptions opts);
  ~QuicListener();

  const Multiaddr& Addr() const;
  // For an unspecified ip, one address per local interface of its family.
  std::vector<Multiaddr> InterfaceAddrs() const;
  // The next connection whose handshake completed; an error once closed.
  boost::asio::awaitable<utils::Result<SecuredConn>> Accept();
  // Stops listening and ends every connection that came through it.
  void Close();

 private:
  explicit QuicListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace norvane::p2p
