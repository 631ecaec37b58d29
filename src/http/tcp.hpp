#pragma once
// TCP as a utils::ByteStream, a TCP listener and a TCP dialer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/listener.hpp"
#include "utils/context.hpp"
#include "utils/stream.hpp"

namespace norvane::http {

// "host:port" with brackets around IPv6 hosts.
std::string JoinHostPort(std::string_view host, std::uint16_t port);
std::string EndpointString(const boost::asio::ip::tcp::endpoint& ep);

class TcpStream final : public utils::ByteStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);
  ~TcpStream() override;

  boost::asio::awaitable<utils::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<utils::Result<void>> WriteAll(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<utils::Result<void>> CloseWrite() override;
  void Reset() override;
  boost::asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }
  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }
  std::string Network() const override { return "tcp"; }

  boost::asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::string local_, remote_;
};

class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  // Binds and listens on "host:port" (port 0 picks a free port). Accepted
  // streams each get their own strand of ex.
  static utils::Result<std::shared_ptr<TcpListener>> Listen(boost::asio::any_io_executor ex,
                                                             std::string_view address);

  boost::asio::awaitable<utils::Result<utils::ByteStreamPtr>> Accept() override;
  void Close() override;
  std::string Address() const override { return address_; }
  std::uint16_t Port() const { return port_; }

 private:
  TcpListener(boost::asio::any_io_executor ex, boost::asio::ip::tcp::acceptor acceptor);

  boost::asio::any_io_executor ex_;
  boost::asio::ip::tcp::acceptor acceptor_;
  bool closed_ = false;  // on the acceptor's strand
  std::string address_;
  std::uint16_t port_ = 0;
};

// Decides, after the host name was resolved and before any connection is
// made, whether an address may be dialled; an error refuses the whole dial.
using AddressCheck = std::function<utils::Result<void>(const boost::asio::ip::address&)>;

// Resolves host and connects to the first address that answers. The stream
// lives on a new strand of ex. Errors are NetErrors ("dial tcp host:port: ...");
// when ctx ends first, the dial is abandoned with ctx's cause (a deadline
// gives a time-out NetError). With check, every resolved address is checked
// first, and one refused address refuses the dial (ErrAddressRefused).
boost::asio::awaitable<utils::Result<std::unique_ptr<TcpStream>>> DialTcp(boost::asio::any_io_executor ex,
                                                                        std::string host, std::uint16_t port,
                                                                        utils::Context ctx = {},
                                                                        AddressCheck check = nullptr);

// Splits "host:port" ("[::1]:80" for IPv6).
utils::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view address);

}  // namespace norvane::http
