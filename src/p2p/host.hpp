#pragma once
// The libp2p host: our identity, TCP and QUIC listeners, connections to peers
// (TCP secured with Noise and multiplexed with yamux, or QUIC with its TLS
// handshake and native streams; the address picks), protocol handlers for incoming
// streams, new outgoing streams by protocol, identify on every connection and
// connection notifications.
//
// Threading: the host runs on the executor it is given (an io_context run by
// one or more threads). Each connection lives on its own strand, and an
// incoming stream's handler runs there (spawn further work on
// stream->GetExecutor() for the fast path). Connection notifications run on
// the host's own small thread pool, in order per connection, so a callback
// may block (e.g. on ConnectSync or a synchronous HTTP exchange) without
// stalling the network.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/keys.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/muxed_conn.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/quic/transport.hpp"
#include "p2p/yamux.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace norvane::p2p {

enum class Direction { kUnknown, kInbound, kOutbound };
// "inbound", "outbound", "unknown".
std::string_view DirectionName(Direction d);

// What is known about a connection; fixed for its life.
struct ConnectionInfo {
  std::uint64_t id = 0;  // unique within the host
  Direction direction = Direction::kUnknown;
  PeerId local_peer;
  PeerId remote_peer;
  PublicKey remote_key;
  Multiaddr local_addr;   // e.g. /ip4/127.0.0.1/tcp/4001
  Multiaddr remote_addr;  // without /p2p/
  std::string security;   // "/noise", "/tls/1.0.0"
  std::string muxer;      // "/yamux/1.0.0", "quic-v1"
  std::string transport;  // "tcp", "quic-v1"
};

// What a peer said about itself in identify.
struct PeerInfo {
  std::string agent_version;
  std::string protocol_version;
  std::vector<std::string> protocols;
  std::vector<Multiaddr> listen_addrs;
  std::optional<Multiaddr> observed_addr;  // how the peer sees us
  std::optional<PublicKey> public_key;
};

class Connection;

// A stream opened by or to the host, with its negotiated protocol. Its
// addresses are the peer ids and its network is "libp2p".
class Stream final : public utils::ByteStream {
 public:
  Stream(utils::ByteStreamPtr s, std::string protocol, std::shared_ptr<const ConnectionInfo> conn)
      : s_(std::move(s)), protocol_(std::move(protocol)), conn_(std::move(conn)) {}

  boost::asio::awaitable<utils::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    return s_->ReadSome(buf);
  }
  boost::asio::awaitable<utils::Result<void>> WriteAll(std::span<const std::uint8_t> data) override {
    return s_->WriteAll(data);
  }
  boost::asio::awaitable<utils::Result<void>> CloseWrite() override { return s_->CloseWrite(); }
  void Reset() override { s_->Reset(); }
  boost::asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }
  std::string LocalAddress() const override { return conn_->local_peer.ToString(); }
  std::string RemoteAddress() const override { return conn_->remote_peer.ToString(); }
  std::string Network() const override { return "libp2p"; }

  const std::string& Protocol() const { return protocol_; }
  const ConnectionInfo& Conn() const { return *conn_; }
  const PeerId& RemotePeer() const { return conn_->remote_peer; }

 private:
  utils::ByteStreamPtr s_;
  std::string protocol_;
  std::shared_ptr<const ConnectionInfo> conn_;
};

using StreamPtr = std::unique_ptr<Stream>;

// Handles one incoming stream of a protocol. Runs on the connection's strand;
// exceptions are caught and reset the stream.
using StreamHandler = std::function<boost::asio::awaitable<void>(StreamPtr)>;

// A live connection to a peer.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual const ConnectionInfo& Info() const = 0;
  virtual std::shared_ptr<const ConnectionInfo> SharedInfo() const = 0;
  // Opens a stream and negotiates the first protocol of `protocols` that the
  // peer supports (ProtocolNotSupportedError() when none).
  virtual boost::asio::awaitable<utils::Result<StreamPtr>> NewStream(std::vector<std::string> protocols) = 0;
  // Closes the connection; the disconnected notification follows.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // The identify answer on this connection once it came (nullopt before, or
  // when the peer did not answer).
  virtual std::optional<PeerInfo> Identified() const = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

struct HostOptions {
  // Our identity; a new key when unset.
  std::optional<Ed25519PrivateKey> identity;
  // TCP and QUIC ("/ip4/../udp/P/quic-v1") multiaddrs to listen on; none
  // for a host that only dials out.
  std::vector<Multiaddr> listen_addrs;
  // Announced with identify.
  std::string agent_version = "Norvane-Agent";
  std::string protocol_version = "2";
  // Time limit for one TCP connect.
  std::chrono::milliseconds dial_timeout{10000};
  // Time limit for the security and muxer handshakes of one connection.
  std::chrono::milliseconds upgrade_timeout{15000};
  // Time limit for protocol negotiation on an incoming stream.
  std::chrono::milliseconds negotiate_timeout{10000};
  // Ask every new connection's peer who it is (/ipfs/id/1.0.0), and answer.
  bool identify = true;
  // Answer /ipfs/ping/1.0.0.
  bool ping = true;
  // Inbound connections kept at once; further ones are closed at once.
  // Connections still in their handshake (running or waiting) count too.
  std::size_t max_inbound_connections = 1024;
  // Inbound handshakes run at once, in total and per source IP address.
  // Further connections wait for a slot (they are not closed while the
  // connection cap has room); one address may hold at most a quarter of
  // max_inbound_connections (or max_handshakes_per_ip, the larger) running
  // and waiting, so silent sockets from one address cannot starve others.
  std::size_t max_handshakes = 128;
  std::size_t max_handshakes_per_ip = 16;
  YamuxConfig yamux;
  // QUIC: handshake limit, idle timeout and keep-alive, stream and window
  // bounds.
  QuicOptions quic;
  // Threads that run connection notifications.
  std::size_t notify_threads = 2;
};

class Host {
 public:
  using NotifyFunc = std::function<void(const ConnectionInfo&)>;

  // Creates the host and starts listening on opts.listen_addrs.
  static utils::Result<std::shared_ptr<Host>> Create(boost::asio::any_io_executor ex, HostOptions opts);
  virtual ~Host() = default;

  virtual const PeerId& ID() const = 0;
  virtual const Ed25519PrivateKey& Identity() const = 0;
  virtual boost::asio::any_io_executor GetExecutor() const = 0;
  // Addresses we listen on (real ports; an unspecified ip expanded to the
  // interface addresses).
  virtual std::vector<Multiaddr> ListenAddrs() const = 0;
  // Addresses announced with identify beside the listen addresses (a NAT
  // gateway's external address with a mapped port); replaces the previous
  // set. Safe from any thread.
  virtual void SetExtraAnnouncedAddrs(std::vector<Multiaddr> addrs) = 0;
  // What identify announces: the listen addresses, then the extra ones.
  virtual std::vector<Multiaddr> AnnouncedAddrs() const = 0;

  // Connects to the peer at one of its addresses, in order, unless a
  // connection stands already. Each address carries no /p2p/ or the peer's
  // own. The error lists every address that failed.
  virtual boost::asio::awaitable<utils::Result<ConnectionPtr>> Connect(AddrInfo peer, utils::Context ctx) = 0;
  // The same for threads outside the host's executor (blocks; never call it
  // from a network thread).
  virtual utils::Result<void> ConnectSync(const AddrInfo& peer, const utils::Context& ctx) = 0;

  // Dials one address of the peer on a new connection, whether or not one
  // stands already, and closes it as soon as the handshake has proved the
  // peer's id. The connection is never registered: no notification, no
  // identify, no streams (AutoNAT's dial-back). The address carries no
  // /p2p/ or the peer's own.
  virtual boost::asio::awaitable<utils::Result<void>> DialProbe(PeerId peer, Multiaddr addr, utils::Context ctx) = 0;

  // Peers with at least one open connection.
  virtual std::vector<PeerId> Peers() const = 0;
  virtual std::vector<ConnectionPtr> ConnsToPeer(const PeerId& peer) const = 0;
  virtual std::vector<ConnectionPtr> Conns() const = 0;
  // Closes every connection to the peer.
  virtual void ClosePeer(const PeerId& peer) = 0;

  // Connection notifications; either function may be empty. Returns a handle
  // for StopNotify.
  virtual std::uint64_t Notify(NotifyFunc connected, NotifyFunc disconnected) = 0;
  // Ends a registration: once StopNotify returns, none of its callbacks runs
  // any more, and any that was running on another thread has returned (so
  // what the callbacks touch may be destroyed then). Called from inside one
  // of its own callbacks it does not wait for that one.
  virtual void StopNotify(std::uint64_t handle) = 0;

  virtual void SetStreamHandler(std::string protocol, StreamHandler handler) = 0;
  virtual void RemoveStreamHandler(std::string_view protocol) = 0;
  // Protocols with a handler, sorted.
  virtual std::vector<std::string> Protocols() const = 0;

  // Opens a stream to the peer (on its newest connection; dialling the
  // addresses last used with Connect when there is none).
  virtual boost::asio::awaitable<utils::Result<StreamPtr>> NewStream(PeerId peer, std::vector<std::string> protocols,
                                                                     utils::Context ctx = {}) = 0;

  // What the peer said in identify, once known (latest connection's answer).
  virtual std::optional<PeerInfo> GetPeerInfo(const PeerId& peer) const = 0;
  // Waits up to `timeout` for an identify answer from the peer.
  virtual boost::asio::awaitable<utils::Result<PeerInfo>> WaitPeerInfo(PeerId peer,
                                                                       std::chrono::milliseconds timeout) = 0;

  // Stops listening, closes every connection and removes all handlers and
  // notification registrations. Once Close returns no notification runs any
  // more (not even the disconnections it causes) and any that was running on
  // another thread has returned, as with StopNotify. It may wait for
  // callbacks: do not call it where a running callback waits for this
  // thread. Safe to call more than once.
  virtual void Close() = 0;
};

using HostPtr = std::shared_ptr<Host>;

}  // namespace norvane::p2p
