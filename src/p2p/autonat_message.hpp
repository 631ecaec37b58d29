#pragma once
// AutoNAT v1 (/libp2p/autonat/1.0.0) messages and the checks on a dial
// request, with no I/O: the codec for the varint-length-prefixed protobuf
//   message Message {
//     optional MessageType type = 1;          // DIAL = 0, DIAL_RESPONSE = 1
//     optional Dial dial = 2;                 // Dial { optional PeerInfo peer = 1; }
//     optional DialResponse dialResponse = 3;
//   }
//   PeerInfo     { optional bytes id = 1; repeated bytes addrs = 2; }
//   DialResponse { optional ResponseStatus status = 1; optional string statusText = 2;
//                  optional bytes addr = 3; }
// and PlanDialBack, which turns a request into the addresses we may dial
// back or into a refusal. autonat.hpp holds the service that does the I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"
#include "utils/error.hpp"

namespace norvane::p2p {

inline constexpr std::string_view kAutonatProtocol = "/libp2p/autonat/1.0.0";
// Largest message body we read or accept (a request carries a peer id and a
// handful of addresses).
inline constexpr std::size_t kMaxAutonatMessage = 4096;

enum class AutonatType : std::uint64_t { kDial = 0, kDialResponse = 1 };

enum class AutonatStatus : std::uint64_t {
  kOk = 0,
  kDialError = 100,
  kDialRefused = 101,
  kBadRequest = 200,
  kInternalError = 300,
};
// "OK", "E_DIAL_ERROR", ...; "" for a value not in the list.
std::string_view AutonatStatusName(std::uint64_t status);

struct AutonatPeerInfo {
  std::optional<std::vector<std::uint8_t>> id;  // peer id multihash
  std::vector<std::vector<std::uint8_t>> addrs;  // binary multiaddrs
};

struct AutonatDial {
  std::optional<AutonatPeerInfo> peer;
};

struct AutonatDialResponse {
  std::optional<std::uint64_t> status;  // as sent, maybe not an AutonatStatus
  std::optional<std::string> status_text;
  std::optional<std::vector<std::uint8_t>> addr;
};

struct AutonatMessage {
  std::optional<std::uint64_t> type;  // as sent, maybe not an AutonatType
  std::optional<AutonatDial> dial;
  std::optional<AutonatDialResponse> dial_response;

  // The protobuf without the length prefix.
  std::vector<std::uint8_t> Encode() const;
  // A repeated nested message merges into the earlier one, as protobuf does.
  static utils::Result<AutonatMessage> Decode(std::span<const std::uint8_t> in);

  static AutonatMessage Response(AutonatStatus status, std::string text, std::optional<Multiaddr> addr = {});
};

// The length prefix and the body.
std::vector<std::uint8_t> EncodeAutonatFrame(const AutonatMessage& msg);
// Exactly one frame: a prefix within kMaxAutonatMessage and that many bytes.
utils::Result<AutonatMessage> DecodeAutonatFrame(std::span<const std::uint8_t> in);

// True for an IP that is reachable from anywhere: not private, loopback,
// link-local, shared (100.64/10), documentation, benchmarking, multicast,
// reserved or unspecified. `ip` is the raw value of an ip4 (4 bytes) or ip6
// (16 bytes) component.
bool IsPublicIp(std::span<const std::uint8_t> ip);
bool IsLoopbackIp(std::span<const std::uint8_t> ip);

struct DialBackPolicy {
  // Dial back loopback addresses too (for tests on one machine; the
  // agent dials back public addresses only).
  bool allow_loopback = false;
  // Addresses tried per request; those after are ignored.
  std::size_t max_addrs = 4;
};

// What to do with a request: the addresses to dial back, in order (each
// /ip4|ip6/<observed ip>/tcp/<port> or .../udp/<port>/quic-v1), or the
// refusal to answer with.
struct DialBackPlan {
  std::vector<Multiaddr> addrs;
  AutonatStatus refusal = AutonatStatus::kOk;  // kOk when addrs is the plan
  std::string text;
};

// Checks a request that came over a connection from `remote_peer`, whose
// remote address is `observed`. Only addresses with the observed IP are ever
// kept, so a request cannot aim our dials at a third party; an address that
// does not parse, uses another transport or names another peer is skipped.
DialBackPlan PlanDialBack(const AutonatMessage& req, const PeerId& remote_peer, const Multiaddr& observed,
                          const DialBackPolicy& policy);

}  // namespace norvane::p2p
