/*
 * Carries byte streams over TCP: parses multiaddrs, dials with a time limit and a cancelable
 * context, listens, and wraps connected sockets as TcpStream. A dial runs on a temporary strand
 * where timer, cancellation and connect share one DialState, and the socket moves into a TcpStream
 * on success. A listener keeps its acceptor on a strand and gives each accepted socket a strand of
 * its own. Stream and listener state sits in shared structs, so abort handles and pending accepts
 * can outlive the objects that made them.
 */
#include "p2p/tcp_transport.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "utils/write_whole.hpp"

namespace norvane::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;
using utils::Error;
using utils::Fail;
using utils::Result;

namespace {

// Unwraps IPv4-mapped addresses and brackets real IPv6 ones, since the colon before the port would
// otherwise blend into the address.
std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// Whole seconds are shortened: 5000 gives "5s", while 1500 stays "1500ms".
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

// ---------------------------------------------------------------------------
// TcpStream

struct TcpStream::Shared {
  // Held by the stream and by each abort handle, so a handle never touches a freed socket.
  explicit Shared(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  bool reset = false;
};

// Options and addresses are best effort: a socket whose peer has already gone still makes a
// stream, with the address and text that could not be read left at their defaults.
TcpStream::TcpStream(tcp::socket sock) : sh_(std::make_shared<Shared>(std::move(sock))) {
  boost::system::error_code ec;
  // Turns off Nagle's algorithm, so small protocol messages are not held back waiting for
  // acknowledgements.
  sh_->sock.set_option(tcp::no_delay(true), ec);
  auto local = sh_->sock.local_endpoint(ec);
  if (!ec) {
    local_ma_ = TcpEndpointMultiaddr(local);
    local_text_ = EndpointText(local);
  }
  auto remote = sh_->sock.remote_endpoint(ec);
  if (!ec) {
    remote_ma_ = TcpEndpointMultiaddr(remote);
    remote_text_ = EndpointText(remote);
  }
}

// Closes explicitly, because an outstanding abort handle would otherwise keep the shared socket
// open.
TcpStream::~TcpStream() {
  boost::system::error_code ec;
  sh_->sock.close(ec);
}

// Zero means the peer finished sending. An empty buffer also returns zero, so callers should not
// pass one when they use zero to detect the end.
asio::awaitable<Result<std::size_t>> TcpStream::ReadSome(std::span<std::uint8_t> buf) {
  if (sh_->reset) co_return Fail("tcp: connection was reset locally");
  if (buf.empty()) co_return std::size_t{0};
  boost::system::error_code ec;
  std::size_t n = co_await sh_->sock.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return Fail(Error::Format("tcp read from {}: {}", remote_text_, ec.message()));
  co_return n;
}

// Completes only when the whole span is written or an error occurs. The span is not copied here,
// so the caller's bytes must stay valid until then.
asio::awaitable<Result<void>> TcpStream::WriteAll(std::span<const std::uint8_t> data) {
  if (sh_->reset) co_return Fail("tcp: connection was reset locally");
  boost::system::error_code ec;
  co_await asio::async_write(sh_->sock, asio::buffer(data.data(), data.size()), utils::WriteWhole(),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(Error::Format("tcp write to {}: {}", remote_text_, ec.message()));
  co_return utils::Ok();
}

asio::awaitable<Result<void>> TcpStream::CloseWrite() {
  boost::system::error_code ec;
  // Shuts down just the sending half; reads continue until the peer closes its side.
  sh_->sock.shutdown(tcp::socket::shutdown_send, ec);
  // A socket that is no longer connected has no write side left to close, so that case counts as
  // success.
  if (ec && ec != asio::error::not_connected) co_return Fail(Error::Format("tcp close write: {}", ec.message()));
  co_return utils::Ok();
}

namespace {
// The flag is set before the close, so a second call does nothing and later reads and writes
// report a local reset instead of a bad descriptor.
void ResetSocket(tcp::socket& sock, bool& reset) {
  if (reset) return;
  reset = true;
  boost::system::error_code ec;
  // Zero linger turns the close into an RST, so the peer sees an abort and
  // not a clean end of stream.
  if (sock.is_open()) sock.set_option(asio::socket_base::linger(true, 0), ec);
  sock.close(ec);
}
}  // namespace

void TcpStream::Reset() { ResetSocket(sh_->sock, sh_->reset); }

// Captures the shared state and not the stream, so it may be called after the stream is destroyed;
// the socket is closed by then and no linger is set. There is no locking, so it has to run where
// the stream's other operations run.
std::function<void()> TcpStream::AbortHandle() {
  return [sh = sh_] { ResetSocket(sh->sock, sh->reset); };
}

asio::any_io_executor TcpStream::GetExecutor() { return sh_->sock.get_executor(); }

// ---------------------------------------------------------------------------
// Addresses

Multiaddr TcpEndpointMultiaddr(const tcp::endpoint& ep) {
  // Without the unwrapping, an IPv4 peer seen through an IPv6 socket would be listed under ip6.
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return Multiaddr::IpTcp(a.to_string(), ep.port());
}

// A trailing /p2p part is ignored, and exactly two components must remain. /ip4/H/tcp/4001 is
// accepted, but anything layered after the port, such as a websocket component, is refused.
// Dialing, listening and IsTcpMultiaddr all depend on this one parse.
Result<TcpTarget> TcpTargetOf(const Multiaddr& addr) {
  auto [transport, peer] = addr.SplitP2P();
  const auto& cs = transport.Components();
  if (cs.size() != 2 || cs[1].code != proto::kTcp)
    return Fail(Error::Format("not a TCP address: {}", addr.ToString()));
  TcpTarget t;
  auto port = transport.TcpPort();
  if (!port) return Fail(Error::Format("no TCP port in {}", addr.ToString()));
  t.port = *port;
  if (!SetHostKind(cs[0].code, t)) return Fail(Error::Format("not a TCP address: {}", addr.ToString()));
  auto host = transport.Host();
  if (!host || host->empty()) return Fail(Error::Format("no host in {}", addr.ToString()));
  t.host = *host;
  return t;
}

bool IsTcpMultiaddr(const Multiaddr& addr) { return TcpTargetOf(addr).has_value(); }

// ---------------------------------------------------------------------------
// Dialing

namespace {

// Shared by the dial coroutine, its timer handler and the context callback. The flags are read and
// written on the dial's strand, which is why they need no lock.
struct DialState {
  DialState(asio::any_io_executor sock_ex, asio::any_io_executor strand)
      : sock(sock_ex), resolver(strand), timer(strand) {}
  tcp::socket sock;
  tcp::resolver resolver;
  asio::steady_timer timer;
  bool timed_out = false;
  bool canceled = false;
  // Set once the outcome is settled, so a timer or cancel handler that is already queued leaves
  // the socket alone.
  bool finished = false;

  // Cancels the lookup and closes the socket without asking which step is running; the pending one
  // completes with an error and the coroutine resumes.
  void Abort() {
    boost::system::error_code ec;
    resolver.cancel();
    sock.close(ec);
  }
};

// Must be spawned on a strand, which it picks up as its own executor. One timer is armed before
// the lookup, so the timeout covers resolving and all connect attempts together: with 5 s allowed
// and 2 s spent on DNS, 3 s remain to connect.
asio::awaitable<Result<std::unique_ptr<TcpStream>>> DialOnStrand(asio::any_io_executor sock_ex, Multiaddr addr,
                                                                  utils::Context ctx,
                                                                  std::chrono::milliseconds timeout) {
  auto strand = co_await asio::this_coro::executor;
  const std::string where = addr.ToString();
  auto target = TcpTargetOf(addr);
  if (!target) co_return Fail(target.error());

  auto st = std::make_shared<DialState>(sock_ex, strand);
  st->timer.expires_after(timeout);
  st->timer.async_wait([st](boost::system::error_code ec) {
    // An error means the timer was canceled. The finished check covers a timer that expired just
    // before the cancel, whose handler then runs without an error.
    if (ec || st->finished) return;
    st->timed_out = true;
    st->Abort();
  });
  // Weak, so the context registration does not keep the socket and resolver alive after the dial.
  std::weak_ptr<DialState> weak = st;
  auto reg = ctx.OnDone([weak, strand] {
    // Posting to the strand keeps the flags and the socket from being touched while the coroutine
    // is using them.
    asio::post(strand, [weak] {
      auto s = weak.lock();
      if (!s || s->finished) return;
      s->canceled = true;
      s->Abort();
    });
  });
  // Abort surfaces as a generic "operation aborted", so the flags are consulted first: timeout,
  // then cancellation, then the system's own message.
  auto failure = [&](const std::string& what) -> Error {
    if (st->timed_out) return Error::Format("dial tcp {}: timed out after {}", where, DurationText(timeout));
    if (st->canceled || ctx.Done()) return Error::Wrap(ctx.Cause(), fmt::format("dial tcp {}", where));
    return Error::Format("dial tcp {}: {}", where, what);
  };
  // Avoids starting a lookup or a connect for a context that has already ended.
  if (ctx.Done()) co_return Fail(Error::Wrap(ctx.Cause(), fmt::format("dial tcp {}", where)));

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  if (target->is_dns) {
    auto results = co_await st->resolver.async_resolve(target->host, std::to_string(target->port),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    // The flags are checked as well as ec, because an abort can land after the lookup succeeded
    // but before this coroutine resumed.
    if (ec || st->timed_out || st->canceled) {
      st->finished = true;
      st->timer.cancel();
      co_return Fail(failure(fmt::format("resolving {}: {}", target->host, ec.message())));
    }
    for (const auto& r : results) {
      const auto& ep = r.endpoint();
      // A name restricted to one family may still resolve to both, so the unwanted addresses are
      // dropped here.
      if ((ep.address().is_v4() && target->allow_v4) || (ep.address().is_v6() && target->allow_v6))
        endpoints.push_back(ep);
    }
    if (endpoints.empty()) {
      st->finished = true;
      st->timer.cancel();
      co_return Fail(failure(fmt::format("no usable address for {}", target->host)));
    }
  } else {
    auto ip = asio::ip::make_address(target->host, ec);
    if (ec) co_return Fail(Error::Format("dial tcp {}: bad ip address", where));
    endpoints.emplace_back(ip, target->port);
  }

  // Tries the endpoints in order until one connects; ec then holds the last failure if none did.
  co_await asio::async_connect(st->sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  st->finished = true;
  st->timer.cancel();
  // A connect that succeeded just as the timer fired has had its socket closed by Abort, so
  // success requires clear flags too.
  if (ec || st->timed_out || st->canceled) co_return Fail(failure(ec.message()));
  // The socket was created on sock_ex, so the stream carries on there and is not tied to the
  // dial's strand.
  co_return std::make_unique<TcpStream>(std::move(st->sock));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<TcpStream>>> TcpDial(asio::any_io_executor ex, const Multiaddr& addr,
                                                            const utils::Context& ctx,
                                                            std::chrono::milliseconds timeout) {
  // Timer, context callback and connect all run on one strand, so whichever
  // ends the dial sees a consistent state.
  co_return co_await asio::co_spawn(asio::make_strand(ex), DialOnStrand(ex, addr, ctx, timeout),
                                    asio::use_awaitable);
}

// ---------------------------------------------------------------------------
// Listening

struct TcpListener::Shared {
  // Held by pending accepts and by the queued close, so the acceptor outlives the listener object
  // while either is outstanding.
  Shared(asio::any_io_executor e, tcp::acceptor a) : ex(std::move(e)), acc(std::move(a)) {}
  asio::any_io_executor ex;  // for accepted sockets
  tcp::acceptor acc;         // on its own strand
  bool closed = false;
};

TcpListener::TcpListener(tcp::acceptor acc, Multiaddr addr) : addr_(std::move(addr)) {
  // Read before acc is moved from. It is the acceptor's strand, which serves as a placeholder
  // until Listen stores the plain executor.
  auto ex = acc.get_executor();
  sh_ = std::make_shared<Shared>(ex, std::move(acc));
}

TcpListener::~TcpListener() { Close(); }

// Each setup step runs only if the previous ones left ec clear, so the first failure is the one
// reported. The acceptor closes itself on the error returns.
Result<std::unique_ptr<TcpListener>> TcpListener::Listen(asio::any_io_executor ex, const Multiaddr& addr) {
  auto target = TcpTargetOf(addr);
  if (!target) return Fail(target.error());
  if (target->is_dns) return Fail(Error::Format("listen on {}: an ip address is needed", addr.ToString()));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(target->host, ec);
  if (ec) return Fail(Error::Format("listen on {}: bad ip address", addr.ToString()));
  tcp::endpoint ep(ip, target->port);
  tcp::acceptor acc(asio::make_strand(ex));
  acc.open(ep.protocol(), ec);
  // Set before bind to have effect; on POSIX systems it allows a restart on the same port while
  // old connections linger in TIME_WAIT.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  // Keeps an IPv6 wildcard listener from also claiming IPv4, so a separate IPv4 listener can use
  // the same port.
  if (!ec && ip.is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error::Format("listen on {}: {}", addr.ToString(), ec.message()));
  // Asks the socket for its address, since a request for port 0 only gets its real port at bind.
  auto bound = acc.local_endpoint(ec);
  if (ec) return Fail(Error::Format("listen on {}: {}", addr.ToString(), ec.message()));
  auto l = std::unique_ptr<TcpListener>(new TcpListener(std::move(acc), TcpEndpointMultiaddr(bound)));
  // With the acceptor's strand left in place, the strands made for accepted sockets would be built
  // on top of it and would share its ordering.
  l->sh_->ex = ex;
  return l;
}

// The loop runs on the acceptor's strand, the same one Close uses, so the closed flag and the
// acceptor need no lock.
asio::awaitable<Result<std::unique_ptr<TcpStream>>> TcpListener::Accept() {
  auto sh = sh_;
  // Named, not a temporary in the co_await expression (g++ 12 bug).
  auto accept = [sh]() -> asio::awaitable<Result<std::unique_ptr<TcpStream>>> {
        for (;;) {
          if (sh->closed) co_return Fail("tcp listener closed");
          boost::system::error_code ec;
          // Each connection gets a strand of its own, so its handlers are serialised without
          // holding up other connections.
          tcp::socket s = co_await sh->acc.async_accept(asio::any_io_executor(asio::make_strand(sh->ex)), asio::redirect_error(asio::use_awaitable, ec));
          // Close wakes the pending accept with an abort error; checking the flag first gives the
          // clearer message. A socket accepted at that same moment is dropped and closed.
          if (sh->closed) co_return Fail("tcp listener closed");
          if (!ec) co_return std::make_unique<TcpStream>(std::move(s));
          // A connection that died in the backlog is no reason to stop.
          if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
          co_return Fail(Error::Format("tcp accept: {}", ec.message()));
        }
      };
  co_return co_await asio::co_spawn(sh->acc.get_executor(), std::move(accept), asio::use_awaitable);
}

// Can be called repeatedly, and the destructor does call it again. Off the strand the close is
// only queued, so the port may still be open when this returns.
void TcpListener::Close() {
  auto sh = sh_;
  asio::dispatch(sh->acc.get_executor(), [sh] {
    if (sh->closed) return;
    sh->closed = true;
    boost::system::error_code ec;
    sh->acc.close(ec);
  });
}

// Expands a wildcard listen address into one address per usable interface, reusing the bound port:
// a wildcard on port 4001 with two IPv4 interfaces up gives two addresses, both on 4001. If
// parsing or the interface query fails, the listen address itself is returned.
std::vector<Multiaddr> TcpListener::InterfaceAddrs() const {
  auto target = TcpTargetOf(addr_);
  if (!target) return {addr_};
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(target->host, ec);
  if (ec || !ip.is_unspecified()) return {addr_};
  std::vector<Multiaddr> out;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return {addr_};
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    // Entries may have no address at all, so the null check has to come before the family is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (ip.is_v4() && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The integer is stored in network byte order, but address_v4 expects host order.
      asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
      out.push_back(Multiaddr::IpTcp(a.to_string(), target->port));
    } else if (ip.is_v6() && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      // Copied byte by byte with no swap, as both sides hold the 16 bytes in network order.
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
      asio::ip::address_v6 a(b);
      if (a.is_link_local()) continue;  // unusable without a zone
      out.push_back(Multiaddr::IpTcp(a.to_string(), target->port));
    }
  }
  freeifaddrs(ifs);
  // Interfaces of the other family or with link-local addresses alone add nothing, so callers
  // still receive one entry.
  if (out.empty()) out.push_back(addr_);
  return out;
}

}  // namespace norvane::p2p
