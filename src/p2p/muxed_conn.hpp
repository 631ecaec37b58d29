#pragma once
// What the host needs of a secured, multiplexed connection, whatever carries
// it: TCP with Noise and yamux, or QUIC with its TLS handshake and native
// streams. Streams are plain byte streams; protocol negotiation on them is
// the host's business.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "p2p/keys.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace norvane::p2p {

class YamuxSession;

class MuxedConn {
 public:
  virtual ~MuxedConn() = default;

  virtual boost::asio::awaitable<utils::Result<utils::ByteStreamPtr>> OpenStream() = 0;
  // Waits for the next stream the peer opens; an error once closed.
  virtual boost::asio::awaitable<utils::Result<utils::ByteStreamPtr>> AcceptStream() = 0;
  // Ends the connection; pending and later operations fail. Any thread,
  // repeatable.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // Called once when the connection ends, for whatever reason. Capture the
  // connection's owners weakly.
  virtual void OnClose(std::function<void(const utils::Error&)> cb) = 0;
  // Where the connection's streams run (a strand).
  virtual boost::asio::any_io_executor GetExecutor() const = 0;
};

using MuxedConnPtr = std::shared_ptr<MuxedConn>;

// A connection after its handshake: who is on the other side and how.
struct SecuredConn {
  MuxedConnPtr conn;
  PeerId remote_peer;
  PublicKey remote_key;
  Multiaddr local_addr;
  Multiaddr remote_addr;
  std::string security;   // "/noise", "/tls/1.0.0"
  std::string muxer;      // "/yamux/1.0.0", "quic-v1"
  std::string transport;  // "tcp", "quic-v1"
};

// A started yamux session as a MuxedConn.
MuxedConnPtr MuxedYamux(std::shared_ptr<YamuxSession> session);

}  // namespace norvane::p2p
