/*
 * Turns QUIC multiaddrs into UDP endpoints and puts the dialing and listening API on top of
 * Endpoint and QuicConn. A dial passes through address parsing, name resolution, credentials, a
 * freshly bound socket and the handshake, and ends in a SecuredConn. A listener binds one
 * Endpoint, and Accept hands out the connections it yields. Both create one strand per endpoint,
 * and work on a started endpoint is moved onto that strand with co_spawn, post or dispatch,
 * because nothing here takes a lock.
 */
#include "p2p/quic/transport.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "p2p/quic/quic_internal.hpp"

namespace norvane::p2p {

namespace asio = boost::asio;
using asio::ip::udp;
using utils::Error;
using utils::Fail;
using utils::Result;
using quic::DialCreds;
using quic::Endpoint;
using quic::MakeCreds;
using quic::QuicConn;

namespace {

using QuicTarget = DialTarget;

// Drops a trailing /p2p part, then insists on exactly three components: host, udp, quic-v1.
// /ip4/H/udp/4001/quic-v1 gives host H and port 4001, while a fourth component after quic-v1 is
// refused. IsQuicMultiaddr relies on this same parse, so loosening it changes both what is
// recognised and what is dialed.
Result<QuicTarget> QuicTargetOf(const Multiaddr& addr) {
  auto [transport, peer] = addr.SplitP2P();
  const auto& cs = transport.Components();
  if (cs.size() != 3 || cs[1].code != proto::kUdp || cs[2].code != proto::kQuicV1)
    return Fail(Error::Format("not a QUIC v1 address: {}", addr.ToString()));
  QuicTarget t;
  auto port = transport.UdpPort();
  auto host = transport.Host();
  if (!port || !host) return Fail(Error::Format("not a QUIC v1 address: {}", addr.ToString()));
  t.port = *port;
  t.host = *host;
  if (!SetHostKind(cs[0].code, t)) return Fail(Error::Format("not a QUIC v1 address: {}", addr.ToString()));
  return t;
}

// A literal ip is converted without a lookup. A name yields the first result whose family the
// target allows, and that is the only address the dial will try.
asio::awaitable<Result<udp::endpoint>> Resolve(const QuicTarget& t, const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  if (!t.is_dns) {
    auto ip = asio::ip::make_address(t.host, ec);
    if (ec) co_return Fail(Error::Format("bad ip {}", t.host));
    co_return udp::endpoint(ip, t.port);
  }
  udp::resolver res(ex);
  auto results = co_await res.async_resolve(t.host, std::to_string(t.port),
                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(Error::Format("resolve {}: {}", t.host, ec.message()));
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    if ((a.is_v4() && t.allow_v4) || (a.is_v6() && t.allow_v6)) co_return r.endpoint();
  }
  co_return Fail(Error::Format("resolve {}: no usable address", t.host));
}

}  // namespace

// ---------------------------------------------------------------------------

bool IsQuicMultiaddr(const Multiaddr& addr) { return QuicTargetOf(addr).has_value(); }

Multiaddr QuicEndpointMultiaddr(const udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  auto m = Multiaddr::Parse(fmt::format("/{}/{}/udp/{}/quic-v1", a.is_v4() ? "ip4" : "ip6", a.to_string(), ep.port()));
  return m ? *m : Multiaddr();
}

// The dial opens its own endpoint and strand, so closing that endpoint affects no other dial.
// Failures after address parsing are wrapped with the dialed address.
asio::awaitable<Result<SecuredConn>> QuicDial(asio::any_io_executor ex, Multiaddr addr,
                                             const Ed25519PrivateKey& identity, std::optional<PeerId> expected,
                                             QuicOptions opts, utils::Context ctx) {
  auto where = addr.ToString();
  auto fail = [&](const Error& e) { return Fail(Error::Wrap(e, fmt::format("dial quic {}", where))); };
  auto target = QuicTargetOf(addr);
  if (!target) co_return Fail(target.error());
  if (ctx.Done()) co_return fail(ctx.Cause());
  auto remote = co_await Resolve(*target, ex);
  if (!remote) co_return fail(remote.error());
  auto creds = DialCreds(identity, opts);
  if (!creds) co_return fail(creds.error());

  auto strand = asio::any_io_executor(asio::make_strand(ex));
  auto ep = std::make_shared<Endpoint>(strand, false, std::move(*creds), opts);
  // The local wildcard must have the remote's family, as an IPv4 socket cannot send to an IPv6
  // address. Port 0 lets the system choose one.
  udp::endpoint any(remote->address().is_v4() ? udp::endpoint(asio::ip::address_v4::any(), 0)
                                              : udp::endpoint(asio::ip::address_v6::any(), 0));
  if (auto r = ep->Bind(any); !r) co_return fail(r.error());
  ep->ConnectTo(*remote);

  // Captures by value because it runs on the strand, apart from the caller's executor. InitClient
  // needs the local address, so the socket has to be bound before this runs.
  auto run = [ep, remote = *remote, expected, opts]() -> asio::awaitable<Result<SecuredConn>> {
    auto c = std::make_shared<QuicConn>(ep, ep->Strand(), false, opts);
    if (auto r = c->InitClient(ep->Local(), remote, expected); !r) {
      // The endpoint has not been started yet at this point, so closing its socket is enough.
      ep->CloseSocket();
      co_return Fail(r.error());
    }
    ep->Start();
    c->Flush();
    auto r = co_await c->WaitHandshake();
    if (!r) {
      c->CloseNow(r.error());
      co_return Fail(r.error());
    }
    co_return c->Secured();
  };
  // Cancelling the dial closes the connection, which ends the wait.
  auto reg = ctx.OnDone([ep, strand] { asio::post(strand, [ep] { ep->CloseAll(); }); });
  // The closure is a named local on purpose: a coroutine lambda reads its captures from the
  // closure object, which must live until the co_await finishes.
  auto r = co_await asio::co_spawn(strand, run(), asio::use_awaitable);
  // Ends the registration once the result is known; otherwise a context that ends later would
  // close a connection the caller already owns.
  reg.Reset();
  // CloseAll makes the wait fail with an error of its own, so the context's cause is preferred as
  // the real reason.
  if (!r) co_return fail(ctx.Done() ? ctx.Cause() : r.error());
  co_return r;
}

// ---------------------------------------------------------------------------

struct QuicListener::Impl {
  std::shared_ptr<Endpoint> ep;
  Multiaddr addr;
};

// Only a literal ip can be bound, so dns forms are refused. Unlike a dial, this calls MakeCreds
// directly and gets a certificate of its own, not the hourly cached one.
Result<std::shared_ptr<QuicListener>> QuicListener::Listen(asio::any_io_executor ex, const Multiaddr& addr,
                                                           const Ed25519PrivateKey& identity, QuicOptions opts) {
  auto target = QuicTargetOf(addr);
  if (!target) return Fail(target.error());
  if (target->is_dns) return Fail(Error::Format("quic: listen needs an ip address: {}", addr.ToString()));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(target->host, ec);
  if (ec) return Fail(Error::Format("quic: bad ip in {}", addr.ToString()));
  auto creds = MakeCreds(identity, opts);
  if (!creds) return Fail(creds.error());
  auto strand = asio::any_io_executor(asio::make_strand(ex));
  // opts is moved here, so MakeCreds has to read it earlier.
  auto ep = std::make_shared<Endpoint>(strand, true, std::move(*creds), std::move(opts));
  if (auto r = ep->Bind(udp::endpoint(ip, target->port)); !r) return Fail(r.error());
  ep->Start();
  auto impl = std::make_shared<Impl>();
  // Taken from the bound socket, so a request for port 0 is reported with the port actually
  // assigned. It must come before ep is moved away.
  impl->addr = QuicEndpointMultiaddr(ep->Local());
  impl->ep = std::move(ep);
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<QuicListener>(new QuicListener(std::move(impl)));
}

QuicListener::~QuicListener() { Close(); }

const Multiaddr& QuicListener::Addr() const { return impl_->addr; }

std::vector<Multiaddr> QuicListener::InterfaceAddrs() const {
  auto ip = impl_->ep->Local().address();
  auto port = impl_->ep->Local().port();
  // A listener on one specific ip has just that address to report.
  if (!ip.is_unspecified()) return {impl_->addr};
  std::vector<Multiaddr> out;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return {impl_->addr};
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    // getifaddrs can return entries without an address, and interfaces that are down cannot be
    // reached.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (ip.is_v4() && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // address_v4 takes its integer in host byte order, while sockaddr_in stores network order.
      out.push_back(QuicEndpointMultiaddr(udp::endpoint(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), port)));
    } else if (ip.is_v6() && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
      asio::ip::address_v6 a(b);
      // A link-local address needs a zone to be usable, and the multiaddr built here carries none.
      if (a.is_link_local()) continue;
      out.push_back(QuicEndpointMultiaddr(udp::endpoint(a, port)));
    }
  }
  freeifaddrs(ifs);
  // With no usable interface the wildcard address is returned, so the list is never empty.
  if (out.empty()) out.push_back(impl_->addr);
  return out;
}

// Copies the endpoint pointer, so a pending accept does not depend on the listener object, and
// waits on the endpoint's strand.
asio::awaitable<Result<SecuredConn>> QuicListener::Accept() {
  auto ep = impl_->ep;
  auto fn = [ep]() -> asio::awaitable<Result<SecuredConn>> {
    auto c = co_await ep->Accept();
    if (!c) co_return Fail(c.error());
    co_return (*c)->Secured();
  };
  co_return co_await asio::co_spawn(ep->Strand(), fn(), asio::use_awaitable);
}

// Runs inline when already on the strand and is queued otherwise, so it may return before the
// connections are closed. The captured pointer keeps the endpoint alive until then, even when the
// destructor is the caller.
void QuicListener::Close() {
  auto ep = impl_->ep;
  asio::dispatch(ep->Strand(), [ep] { ep->CloseAll(); });
}

}  // namespace norvane::p2p
