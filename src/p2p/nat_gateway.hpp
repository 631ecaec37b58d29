#pragma once
// The home router as a port-mapping service: UPnP IGD (found by SSDP, or at
// a given description URL) and NAT-PMP (RFC 6886, at the default gateway
// or a given address). Each gateway offers the external address, mapping a
// port for a lease and deleting a mapping.
//
// Threading: every call blocks (network round trips of up to the options'
// time limits). Call them from a thread of their own, never from a thread
// that runs an io_context of the host. A gateway object is used by one
// thread at a time.
//
// Limits: the UPnP description and the SOAP answers are read by our own
// HTTP client (answer head and body bounded by the options, one time limit
// per exchange) and handed to libminiupnpc's XML parsers as bounded buffers;
// libminiupnpc's own HTTP reader grows its buffers without bound and only
// knows an idle time limit per read, so it is not used. SSDP answers go
// into libminiupnpc's fixed 1536-byte buffers; NAT-PMP answers into
// libnatpmp's fixed 16-byte buffer.

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace norvane::p2p {

enum class PortProtocol { kTcp, kUdp };
// "TCP" or "UDP", as both protocols spell it.
std::string_view PortProtocolName(PortProtocol p);

// What a gateway granted for one mapping request.
struct GrantedMapping {
  std::uint16_t external_port = 0;
  // 0 when the gateway keeps the mapping until it is deleted.
  std::chrono::seconds lease{0};
};

class NatGateway {
 public:
  virtual ~NatGateway() = default;
  // "upnp" or "nat-pmp".
  virtual std::string_view Method() const = 0;
  virtual utils::Result<boost::asio::ip::address_v4> ExternalAddress() = 0;
  // Maps the external port (a wish: NAT-PMP may grant another) to our
  // internal port for the lease.
  virtual utils::Result<GrantedMapping> Map(PortProtocol proto, std::uint16_t internal_port,
                                            std::uint16_t external_port, std::chrono::seconds lease) = 0;
  virtual utils::Result<void> Unmap(PortProtocol proto, std::uint16_t internal_port,
                                    std::uint16_t external_port) = 0;
};

using NatGatewayPtr = std::unique_ptr<NatGateway>;

struct UpnpOptions {
  // The gateway's root description URL ("http://IP:PORT/rootDesc.xml");
  // empty asks the LAN with SSDP.
  std::string root_desc_url;
  // How long SSDP waits for answers.
  std::chrono::milliseconds discover_wait{2000};
  // Interface (name or IPv4 address) SSDP sends on; empty takes the default.
  std::string multicast_if;
  // Time limit for one HTTP exchange (description or SOAP call).
  std::chrono::milliseconds http_timeout{5000};
  // Largest answer head and body read from the gateway.
  std::size_t max_header_bytes = 8 * 1024;
  std::size_t max_body_bytes = 64 * 1024;
  // Shown by the router beside the mapping.
  std::string description = "norvane-agent";
};

struct NatPmpOptions {
  // The gateway's address; unset takes the default route's gateway.
  std::optional<boost::asio::ip::address_v4> gateway;
  // Time limit for one request with its retries (RFC 6886 doubles the wait
  // from 250 ms; the library would go on for over a minute).
  std::chrono::milliseconds request_timeout{4000};
};

// A gateway that answers UPnP IGD (WANIPConnection or WANPPPConnection).
utils::Result<NatGatewayPtr> DiscoverUpnpGateway(const UpnpOptions& opts);
// A gateway that answers NAT-PMP (an external address request succeeds).
utils::Result<NatGatewayPtr> DiscoverNatPmpGateway(const NatPmpOptions& opts);

// An external address worth announcing: IPv4 and globally reachable (not
// unspecified, private, shared CGNAT space, loopback, link-local,
// documentation, benchmarking, multicast or reserved).
bool IsPublicIPv4(const boost::asio::ip::address_v4& ip);

}  // namespace norvane::p2p
