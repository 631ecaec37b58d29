// NAT-PMP (RFC 6886) through libnatpmp, each request bounded in time by us.

#include <arpa/inet.h>
// strnatpmperr is in the library but declared only on request.
#define ENABLE_STRNATPMPERR 1
#include <natpmp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "p2p/nat_gateway.hpp"

namespace norvane::p2p {

namespace asio = boost::asio;
using utils::Error;
using utils::Result;

namespace {

// Answer sizes (RFC 6886 3.2 and 3.3): libnatpmp does not look at the
// length it received, so a short datagram would fill the answer from its
// uninitialised buffer. We drop such datagrams before it reads them.
constexpr std::size_t kAddressAnswerSize = 12;
constexpr std::size_t kMappingAnswerSize = 16;

class NatPmpGateway final : public NatGateway {
 public:
  explicit NatPmpGateway(NatPmpOptions opts) : opts_(std::move(opts)) {}
  ~NatPmpGateway() override {
    if (open_) closenatpmp(&np_);
  }

  Result<void> Open() {
    int rc = opts_.gateway ? initnatpmp(&np_, 1, htonl(opts_.gateway->to_uint())) : initnatpmp(&np_, 0, 0);
    if (rc < 0) return utils::Fail(fmt::format("NAT-PMP: {}", strnatpmperr(rc)));
    open_ = true;
    return {};
  }

  std::string_view Method() const override { return "nat-pmp"; }

  Result<asio::ip::address_v4> ExternalAddress() override {
    if (int rc = sendpublicaddressrequest(&np_); rc < 0)
      return utils::Fail(fmt::format("NAT-PMP external address: {}", strnatpmperr(rc)));
    auto r = Await(NATPMP_RESPTYPE_PUBLICADDRESS, kAddressAnswerSize);
    if (!r) return std::unexpected(Error::Wrap(r.error(), "NAT-PMP external address"));
    return asio::ip::address_v4(ntohl(r->pnu.publicaddress.addr.s_addr));
  }

  Result<GrantedMapping> Map(PortProtocol proto, std::uint16_t internal_port, std::uint16_t external_port,
                             std::chrono::seconds lease) override {
    auto lifetime = static_cast<std::uint32_t>(std::clamp<std::int64_t>(lease.count(), 1, 0xffffffffLL));
    auto r = Request(proto, internal_port, external_port, lifetime);
    if (!r) return std::unexpected(Error::Wrap(r.error(), "NAT-PMP map"));
    const auto& m = r->pnu.newportmapping;
    if (m.mappedpublicport == 0 || m.lifetime == 0)
      return utils::Fail(fmt::format("NAT-PMP map: gateway granted port {} for {} s", m.mappedpublicport,
                                     static_cast<unsigned long>(m.lifetime)));
    return GrantedMapping{m.mappedpublicport, std::chrono::seconds(m.lifetime)};
  }

  Result<void> Unmap(PortProtocol proto, std::uint16_t internal_port, std::uint16_t) override {
    // RFC 6886 3.4: a request with lifetime 0 and external port 0 deletes it.
    auto r = Request(proto, internal_port, 0, 0);
    if (!r) return std::unexpected(Error::Wrap(r.error(), "NAT-PMP unmap"));
    return {};
  }

 private:
  Result<natpmpresp_t> Request(PortProtocol proto, std::uint16_t internal_port, std::uint16_t external_port,
                               std::uint32_t lifetime) {
    int p = proto == PortProtocol::kTcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP;
    if (int rc = sendnewportmappingrequest(&np_, p, internal_port, external_port, lifetime); rc < 0)
      return utils::Fail(std::string(strnatpmperr(rc)));
    int type = proto == PortProtocol::kTcp ? NATPMP_RESPTYPE_TCPPORTMAPPING : NATPMP_RESPTYPE_UDPPORTMAPPING;
    auto r = Await(type, kMappingAnswerSize);
    if (!r) return r;
    if (r->pnu.newportmapping.privateport != internal_port)
      return utils::Fail(fmt::format("answer for port {}, asked for {}", r->pnu.newportmapping.privateport,
                                     internal_port));
    return r;
  }

  // Waits for the answer to the pending request, letting libnatpmp resend
  // on its schedule, until the request's time limit.
  Result<natpmpresp_t> Await(int type, std::size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + opts_.request_timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return utils::Fail(fmt::format("no answer from the gateway within {} ms", opts_.request_timeout.count()));
      timeval tv{};
      if (getnatpmprequesttimeout(&np_, &tv) < 0) return utils::Fail("no request pending");
      auto wait = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
      wait = std::clamp(wait, std::chrono::milliseconds(1), left);
      pollfd pfd{np_.s, POLLIN, 0};
      (void)::poll(&pfd, 1, static_cast<int>(wait.count()));
      if (!WholeAnswerWaiting(size)) continue;
      natpmpresp_t resp{};
      int rc = readnatpmpresponseorretry(&np_, &resp);
      // Nothing yet (the library resent if due), or a datagram from another
      // address: keep waiting.
      if (rc == NATPMP_TRYAGAIN || rc == NATPMP_ERR_WRONGPACKETSOURCE) continue;
      if (rc < 0) return utils::Fail(std::string(strnatpmperr(rc)));
      if (resp.type != type) return utils::Fail(fmt::format("answer of type {}, asked for {}", resp.type, type));
      return resp;
    }
  }

  // True when the datagram waiting is long enough for the answer; a short
  // one is taken off the socket here.
  bool WholeAnswerWaiting(std::size_t size) {
    std::array<unsigned char, 16> buf{};
    ssize_t n = ::recv(np_.s, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return true;  // the library reports the error
    if (static_cast<std::size_t>(n) >= size) return true;
    (void)::recv(np_.s, buf.data(), buf.size(), MSG_DONTWAIT);
    return false;
  }

  NatPmpOptions opts_;
  natpmp_t np_{};
  bool open_ = false;
};

}  // namespace

Result<NatGatewayPtr> DiscoverNatPmpGateway(const NatPmpOptions& opts) {
  auto gw = std::make_unique<NatPmpGateway>(opts);
  if (auto r = gw->Open(); !r) return std::unexpected(r.error());
  if (auto ip = gw->ExternalAddress(); !ip) return std::unexpected(ip.error());
  return gw;
}

}  // namespace norvane::p2p
