#pragma once
// Multiaddrs: self-describing network addresses, "/ip4/1.2.3.4/tcp/4001/p2p/12D3KooW...".
// Binary form: (varint code, value)*, values of variable size length-prefixed.
// Known protocols: ip4, ip6, ip6zone, tcp, udp, dccp, sctp, dns, dns4, dns6,
// dnsaddr, p2p (input also as "ipfs"), quic, quic-v1, tls, sni, noise, http,
// https, ws, wss, webtransport, webrtc, webrtc-direct, p2p-circuit. Any other
// code or name is an error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/peer_id.hpp"
#include "utils/error.hpp"

namespace norvane::p2p {

namespace proto {
inline constexpr std::uint32_t kIp4 = 4;
inline constexpr std::uint32_t kTcp = 6;
inline constexpr std::uint32_t kDccp = 33;
inline constexpr std::uint32_t kIp6 = 41;
inline constexpr std::uint32_t kIp6Zone = 42;
inline constexpr std::uint32_t kDns = 53;
inline constexpr std::uint32_t kDns4 = 54;
inline constexpr std::uint32_t kDns6 = 55;
inline constexpr std::uint32_t kDnsaddr = 56;
inline constexpr std::uint32_t kSctp = 132;
inline constexpr std::uint32_t kUdp = 273;
inline constexpr std::uint32_t kP2pCircuit = 290;
inline constexpr std::uint32_t kP2p = 421;
inline constexpr std::uint32_t kHttps = 443;
inline constexpr std::uint32_t kTls = 448;
inline constexpr std::uint32_t kSni = 449;
inline constexpr std::uint32_t kNoise = 454;
inline constexpr std::uint32_t kQuic = 460;
inline constexpr std::uint32_t kQuicV1 = 461;
inline constexpr std::uint32_t kWebTransport = 465;
inline constexpr std::uint32_t kWs = 477;
inline constexpr std::uint32_t kWss = 478;
inline constexpr std::uint32_t kHttp = 480;
inline constexpr std::uint32_t kWebRtcDirect = 280;
inline constexpr std::uint32_t kWebRtc = 281;
}  // namespace proto

struct ProtocolInfo {
  std::uint32_t code;
  std::string_view name;
  // Value size in bits: 0 (no value), a fixed size, or -1 for
  // length-prefixed values.
  int size_bits;
};

// Lookups in the table of known protocols; nullptr when unknown.
const ProtocolInfo* ProtocolByCode(std::uint32_t code);
const ProtocolInfo* ProtocolByName(std::string_view name);  // "ipfs" gives p2p

// One component: a protocol and its raw (binary) value.
struct Component {
  std::uint32_t code = 0;
  std::vector<std::uint8_t> value;

  std::string_view Name() const;
  // The value in text form ("1.2.3.4", "4001", a peer id, "" for none).
  std::string ValueString() const;

  friend bool operator==(const Component&, const Component&) = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;

  static utils::Result<Multiaddr> Parse(std::string_view text);
  static utils::Result<Multiaddr> FromBytes(std::span<const std::uint8_t> bytes);
  static Multiaddr FromComponents(std::vector<Component> components);

  // Convenience constructors.
  static Multiaddr IpTcp(std::string_view ip, std::uint16_t port);  // ip4 or ip6; empty on a bad ip
  static Multiaddr FromPeerId(const PeerId& id);                    // "/p2p/<id>"

  bool Empty() const { return components_.empty(); }
  std::string ToString() const;
  std::vector<std::uint8_t> Bytes() const;
  const std::vector<Component>& Components() const { return components_; }

  // Protocol names in order, e.g. {"ip4", "tcp", "p2p"}.
  std::vector<std::string> ProtocolNames() const;
  bool HasProtocol(std::uint32_t code) const;
  // Text value of the first component with this code.
  std::optional<std::string> ValueForProtocol(std::uint32_t code) const;

  // a.Encapsulate(b) is a followed by b.
  Multiaddr Encapsulate(const Multiaddr& other) const;
  // Removes the last occurrence of other (all its components, in order) and
  // everything after it; an unchanged copy when other does not occur.
  Multiaddr Decapsulate(const Multiaddr& other) const;
  Multiaddr DecapsulateCode(std::uint32_t code) const;

  // Splits a trailing /p2p/<id>: the transport part and the peer id (nullopt
  // when the address has no trailing /p2p/). A p2p component anywhere else is
  // left in place (relay addresses).
  std::pair<Multiaddr, std::optional<PeerId>> SplitP2P() const;
  std::optional<PeerId> GetPeerId() const;

  // Accessors for dialing: the host part of the first ip4/ip6/dns* component
  // and the port of the first tcp/udp component.
  std::optional<std::string> Host() const;
  std::optional<std::uint16_t> TcpPort() const;
  std::optional<std::uint16_t> UdpPort() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;
  friend auto operator<=>(const Multiaddr& a, const Multiaddr& b) { return a.Bytes() <=> b.Bytes(); }

 private:
  explicit Multiaddr(std::vector<Component> c) : components_(std::move(c)) {}
  std::vector<Component> components_;
};

// Where a dialable address leads: its ip or dns name, the port, and for dns
// names the address families the name may resolve to.
struct DialTarget {
  std::string host;
  std::uint16_t port = 0;
  bool allow_v4 = true;
  bool allow_v6 = true;
  bool is_dns = false;
};
// Sets t's families and is_dns from the host component's code (ip4, ip6,
// dns, dns4, dns6); false for any other code.
bool SetHostKind(std::uint32_t code, DialTarget& t);

// Peer address record: a peer and the addresses it can be reached at.
struct AddrInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;

  // From addresses that all end in the same /p2p/<id> (those without one are
  // taken as they are when the id is known from another address).
  static utils::Result<AddrInfo> FromP2pAddrs(std::span<const Multiaddr> addrs);
};

}  // namespace norvane::p2p
