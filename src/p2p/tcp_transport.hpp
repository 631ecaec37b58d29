#pragma once
// The TCP transport: raw sockets as utils::ByteStream, dialing a multiaddr
// within a time limit or a Context, listening, and the addresses of both ends
// as multiaddrs ("/ip4/127.0.0.1/tcp/4001").

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/multiaddr.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace norvane::p2p {

inline constexpr std::string_view kTcpTransportName = "tcp";

// A connected TCP socket. Reset() closes at once with an RST (zero linger).
class TcpStream final : public utils::ByteStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket sock);
  ~TcpStream() override;

  boost::asio::awaitable<utils::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<utils::Result<void>> WriteAll(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<utils::Result<void>> CloseWrite() override;
  void Reset() override;
  boost::asio::any_io_executor GetExecutor() override;
  std::string LocalAddress() const override { return local_text_; }
  std::string RemoteAddress() const override { return remote_text_; }
  std::string Network() const override { return std::string(kTcpTransportName); }

  // A function that Reset()s this socket, usable while the stream has been
  // handed on to other layers (e.g. to bound a handshake's time). Call it on
  // the stream's executor; after the stream is gone it does nothing harmful.
  std::function<void()> AbortHandle();

  const Multiaddr& LocalMultiaddr() const { return local_ma_; }
  const Multiaddr& RemoteMultiaddr() const { return remote_ma_; }

 private:
  struct Shared;
  std::shared_ptr<Shared> sh_;
  Multiaddr local_ma_;
  Multiaddr remote_ma_;
  std::string local_text_;
  std::string remote_text_;
};

// The ip/dns part and port of a dialable TCP multiaddr ("/ip4/../tcp/..",
// "/ip6/..", "/dns4/..", "/dns6/..", "/dns/.."), ignoring a trailing /p2p/.
// An error for anything else (udp, quic, missing port...).
using TcpTarget = DialTarget;
utils::Result<TcpTarget> TcpTargetOf(const Multiaddr& addr);
// True when TcpTargetOf would accept the address.
bool IsTcpMultiaddr(const Multiaddr& addr);

// Multiaddr of an endpoint: /ip4/a.b.c.d/tcp/p or /ip6/../tcp/p (an
// IPv4-mapped IPv6 address is reported as ip4).
Multiaddr TcpEndpointMultiaddr(const boost::asio::ip::tcp::endpoint& ep);

// Connects to addr. Fails when ctx ends or `timeout` passes first (the
// error names the address and says it timed out).
boost::asio::awaitable<utils::Result<std::unique_ptr<TcpStream>>> TcpDial(boost::asio::any_io_executor ex,
                                                                          const Multiaddr& addr,
                                                                          const utils::Context& ctx,
                                                                          std::chrono::milliseconds timeout);

class TcpListener {
 public:
  // Binds and listens on an /ip4|ip6/<ip>/tcp/<port> address (port 0 picks
  // one; the real port shows in Addr()).
  static utils::Result<std::unique_ptr<TcpListener>> Listen(boost::asio::any_io_executor ex, const Multiaddr& addr);
  ~TcpListener();

  // The bound address (with the real port).
  const Multiaddr& Addr() const { return addr_; }
  // The bound address, and for an unspecified ip (0.0.0.0, ::) one address
  // per local interface of that family instead.
  std::vector<Multiaddr> InterfaceAddrs() const;

  // Waits for the next connection (each on a new strand of the executor);
  // an error once closed.
  boost::asio::awaitable<utils::Result<std::unique_ptr<TcpStream>>> Accept();
  // Stops listening; a pending Accept fails. Safe from any thread, repeatable.
  void Close();

 private:
  TcpListener(boost::asio::ip::tcp::acceptor acc, Multiaddr addr);
  struct Shared;
  std::shared_ptr<Shared> sh_;
  Multiaddr addr_;
};

}  // namespace norvane::p2p
