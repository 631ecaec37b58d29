/*
 * Carries the server's and client's byte streams over TCP sockets, and turns socket errors into
 * the NetError values the callers inspect. A listener parses its address, binds, and hands out one
 * stream per accepted connection; a dial resolves a name, vets the addresses and connects. Work on
 * a socket or acceptor belongs on its strand, so cancelling or closing from elsewhere is
 * dispatched or posted there. Streams report the end of input as a successful read of 0 bytes,
 * which the HTTP connection tells apart from a failure.
 */
#include "http/tcp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

#include "http/errors.hpp"
#include "utils/write_whole.hpp"

namespace norvane::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
// the port's: "::1" and 8080 give "[::1]:8080".
std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string EndpointString(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

// Undoes JoinHostPort, dropping the brackets: "[::1]:80" gives "::1" and 80. The host may come
// back empty, as for ":8080"; Listen relies on that to mean every IPv4 interface.
utils::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    // The order of the tests matters: the size is checked before the character after the bracket
    // is read.
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return utils::Fail(utils::Error::Format("address {}: missing port in address", address));
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
      return utils::Fail(utils::Error::Format("address {}: missing port in address", address));
    host = address.substr(0, colon);
    // The split was at the last colon, so an unbracketed "::1:80" leaves "::1" here and is refused
    // as ambiguous.
    if (host.find(':') != std::string_view::npos)
      return utils::Fail(utils::Error::Format("address {}: too many colons in address", address));
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so comparing p with the end rejects "80x". Parsing
  // into an unsigned lets 65536 be seen and refused before the cast would wrap it to 0.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535)
    return utils::Fail(utils::Error::Format("address {}: invalid port", address));
  return std::pair<std::string, std::uint16_t>(std::string(host), static_cast<std::uint16_t>(value));
}

// The addresses are taken now because a socket that is closed or has lost its peer can no longer
// report them, while later errors still name remote_.
TcpStream::TcpStream(tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  auto l = socket_.local_endpoint(ec);
  if (!ec) local_ = EndpointString(l);
  auto r = socket_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointString(r);
  // Small answers must not wait for Nagle's algorithm.
  socket_.set_option(tcp::no_delay(true), ec);
}

TcpStream::~TcpStream() {
  boost::system::error_code ec;
  socket_.close(ec);
}

asio::awaitable<utils::Result<std::size_t>> TcpStream::ReadSome(std::span<std::uint8_t> buf) {
  boost::system::error_code ec;
  std::size_t n =
      co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  // An orderly end of input is not an error here. Callers read 0 as the peer having finished
  // sending.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return utils::Fail(MakeNetError("read", "tcp", remote_, ec));
  co_return n;
}

asio::awaitable<utils::Result<void>> TcpStream::WriteAll(std::span<const std::uint8_t> data) {
  boost::system::error_code ec;
  // The buffer only refers to data, so the caller must keep those bytes alive until this
  // completes. After a failure part of them may already have been sent.
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), utils::WriteWhole(),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return utils::Fail(MakeNetError("write", "tcp", remote_, ec));
  co_return utils::Ok();
}

asio::awaitable<utils::Result<void>> TcpStream::CloseWrite() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  // A socket that is no longer connected has no sending side left to shut, so that counts as
  // success.
  if (ec && ec != asio::error::not_connected) co_return utils::Fail(MakeNetError("close", "tcp", remote_, ec));
  co_return utils::Ok();
}

// Closing also ends a pending read or write with an error, which is how the server's deadline and
// forced close wake a waiting connection coroutine.
void TcpStream::Reset() {
  boost::system::error_code ec;
  socket_.close(ec);
}

TcpListener::TcpListener(asio::any_io_executor ex, tcp::acceptor acceptor)
    : ex_(std::move(ex)), acceptor_(std::move(acceptor)) {
  // Asking the acceptor, not the requested address, yields the real port when 0 was requested and
  // the system picked one.
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  if (!ec) {
    address_ = EndpointString(ep);
    port_ = ep.port();
  }
}

utils::Result<std::shared_ptr<TcpListener>> TcpListener::Listen(asio::any_io_executor ex, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return utils::Fail(hp.error());
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->first.empty() ? "0.0.0.0" : hp->first, ec);
  if (ec) return utils::Fail(utils::Error::Format("listen tcp {}: {} is not an IP address", address, hp->first));
  tcp::endpoint ep(ip, hp->second);
  tcp::acceptor acc(asio::make_strand(ex));
  acc.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure. Address reuse
  // has to be set before bind to have effect.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return utils::Fail(MakeNetError("listen", "tcp", std::string(address), ec));
  return std::shared_ptr<TcpListener>(new TcpListener(std::move(ex), std::move(acc)));
}

asio::awaitable<utils::Result<utils::ByteStreamPtr>> TcpListener::Accept() {
  // The acceptor is only touched on its strand: Close may come from any
  // thread, and an accept started on the caller's thread would race it.
  auto accept = [self = shared_from_this()]() -> asio::awaitable<utils::Result<utils::ByteStreamPtr>> {
    for (;;) {
      // Close may have run before this coroutine reached the strand, or between two rounds of the
      // loop.
      if (self->closed_) co_return utils::Fail(MakeNetError("accept", "tcp", self->address_, asio::error::operation_aborted));
      boost::system::error_code ec;
      // Each accepted socket gets a strand of its own, so connections can run in parallel while
      // the handlers of one never overlap.
      tcp::socket s = co_await self->acceptor_.async_accept(asio::make_strand(self->ex_),
                                                            asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_return std::make_unique<TcpStream>(std::move(s));
      // A connection that was reset before we took it is not the listener's failure.
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
      co_return utils::Fail(MakeNetError("accept", "tcp", self->address_, ec));
    }
  };
  // Passing the lambda itself, not the result of calling it, lets co_spawn keep the closure and
  // its captured self alive while the coroutine runs.
  co_return co_await asio::co_spawn(acceptor_.get_executor(), std::move(accept), asio::use_awaitable);
}

void TcpListener::Close() {
  // Off the strand this only queues the work, so Close can return before the acceptor is closed.
  // Closing it makes a pending accept fail, which releases its waiter.
  asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
    self->closed_ = true;
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
}

namespace {

asio::awaitable<utils::Result<std::unique_ptr<TcpStream>>> DialOnStrand(asio::any_io_executor strand, std::string host,
                                                                      std::uint16_t port, utils::Context ctx,
                                                                      AddressCheck check) {
  std::string addr = JoinHostPort(host, port);
  auto resolver = std::make_shared<tcp::resolver>(strand);
  auto socket = std::make_shared<tcp::socket>(strand);
  // Ending the context stops whatever step the dial is in.
  auto reg = ctx.OnDone([strand, wr = std::weak_ptr(resolver), ws = std::weak_ptr(socket)] {
    // The context may end on another thread, hence the post. The weak pointers make a late
    // callback harmless once the dial has finished and freed both objects.
    asio::post(strand, [wr, ws] {
      if (auto r = wr.lock()) r->cancel();
      if (auto s = ws.lock()) {
        boost::system::error_code ec;
        s->close(ec);
      }
    });
  });
  auto ctx_error = [&]() -> utils::Error {
    if (ctx.Err().Is(utils::DeadlineExceeded()))
      return MakeNetError("dial", "tcp", addr, NetFailure::kTimeout, "i/o timeout");
    return ctx.Cause();
  };
  if (ctx.Done()) co_return utils::Fail(ctx_error());
  boost::system::error_code ec;
  auto results = co_await resolver->async_resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service,
                                                  asio::redirect_error(asio::use_awaitable, ec));
  // The context is tested before ec, since a cancelled step also sets ec and the caller should get
  // the reason, not a bare abort.
  if (ctx.Done()) co_return utils::Fail(ctx_error());
  if (ec) {
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again || ec == asio::error::no_data)
      co_return utils::Fail(MakeNetError("dial", "tcp", addr, NetFailure::kHostNotFound,
                                         fmt::format("lookup {}: no such host", host)));
    co_return utils::Fail(MakeNetError("dial", "tcp", addr, ec));
  }
  // The addresses connected to are the ones checked: no second lookup that
  // could answer differently.
  if (check) {
    // One refused address fails the whole dial, even if others passed, and this happens before any
    // connection is attempted.
    for (const auto& entry : results) {
      if (auto ok = check(entry.endpoint().address()); !ok)
        co_return utils::Fail(utils::Error::Wrap(ok.error(), fmt::format("dial tcp {}", addr)));
    }
  }
  // Tries the addresses in turn until one accepts; if none does, ec holds the last failure.
  co_await asio::async_connect(*socket, results, asio::redirect_error(asio::use_awaitable, ec));
  if (ctx.Done()) co_return utils::Fail(ctx_error());
  if (ec) co_return utils::Fail(MakeNetError("dial", "tcp", addr, ec));
  co_return std::make_unique<TcpStream>(std::move(*socket));
}

}  // namespace

asio::awaitable<utils::Result<std::unique_ptr<TcpStream>>> DialTcp(asio::any_io_executor ex, std::string host,
                                                                 std::uint16_t port, utils::Context ctx,
                                                                 AddressCheck check) {
  // The dial runs on the new stream's strand so that a cancellation posted
  // there never races with it.
  auto strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(strand, DialOnStrand(strand, std::move(host), port, std::move(ctx), std::move(check)),
                                    asio::use_awaitable);
}

}  // namespace norvane::http
