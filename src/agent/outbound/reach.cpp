/*
 * Decides whether an IP address may be dialled directly, by sorting it into local kinds and
 * comparing it with the addresses on this machine's interfaces. Check unwraps IPv4-mapped IPv6
 * addresses, asks LocalAddressKind, and lists the interfaces only when no kind matched. Nothing is
 * kept between calls.
 */
#include "agent/outbound/reach.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <fmt/format.h>

#include "http/errors.hpp"

namespace norvane::agent {

namespace ip = boost::asio::ip;

namespace {

ip::address Normalised(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

std::string_view LocalAddressKind(const ip::address& address) {
  const ip::address a = Normalised(address);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    if (b[0] == 127) return "loopback";
    // 0.0.0.0/8 means "this host" to the kernel.
    if (b[0] == 0) return "unspecified";
    if (b[0] == 169 && b[1] == 254) return "link-local";
    return {};
  }
  const auto v6 = a.to_v6();
  if (v6.is_loopback()) return "loopback";
  if (v6.is_unspecified()) return "unspecified";
  if (v6.is_link_local()) return "link-local";
  return {};
}

std::vector<ip::address> OwnAddresses() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface with a null address, so this test must come before the
    // family is read.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The socket struct holds network byte order, while address_v4 takes an integer in host
      // order.
      out.push_back(ip::address_v4(ntohl(s->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::copy(std::begin(s->sin6_addr.s6_addr), std::end(s->sin6_addr.s6_addr), b.begin());
      out.push_back(ip::address_v6(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

utils::Result<void> DirectReach::Check(const ip::address& address) const {
  const ip::address a = Normalised(address);
  if (auto kind = LocalAddressKind(a); !kind.empty())
    return utils::Fail(utils::Error::Wrap(http::ErrAddressRefused(), fmt::format("{} is {} {} address", a.to_string(), kind == "unspecified" ? "an" : "a", kind)));
  const auto own = own_addresses ? own_addresses() : OwnAddresses();
  for (const auto& o : own) {
    // The listed side is unwrapped too, because an IPv4 address never equals its mapped IPv6 form.
    if (Normalised(o) == a)
      return utils::Fail(
          utils::Error::Wrap(http::ErrAddressRefused(), fmt::format("{} is an address of this machine", a.to_string())));
  }
  return {};
}

}  // namespace norvane::agent
