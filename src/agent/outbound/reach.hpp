#pragma once
// Which addresses the agent dials directly on the service's behalf (the
// `upload` job's URL and every redirect it follows). Loopback, link-local
// (cloud metadata services live there), unspecified addresses and the
// machine's own addresses reach services that trust this machine; a URL
// from the service never reaches them directly, whatever name or numeric
// shorthand ("127.1", "2130706433", "0x7f.0.0.1") leads there. The check runs
// on the addresses the dial is about to use, after the lookup, so a name
// that answers differently the second time gains nothing. Such requests are
// relayed through the proxy instead, as IP literals are (RoutingTransport).

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace norvane::agent {

// "loopback", "link-local", "unspecified", or empty for other addresses.
// IPv4-mapped IPv6 addresses count as their IPv4 address.
std::string_view LocalAddressKind(const boost::asio::ip::address& a);

// The addresses of this machine's network interfaces.
std::vector<boost::asio::ip::address> OwnAddresses();

struct DirectReach {
  // This machine's addresses, asked at every check (interfaces come and
  // go); OwnAddresses when unset.
  std::function<std::vector<boost::asio::ip::address>()> own_addresses;

  // An error wrapping http::ErrAddressRefused for an address that is not
  // dialled directly.
  utils::Result<void> Check(const boost::asio::ip::address& a) const;
};

}  // namespace norvane::agent
