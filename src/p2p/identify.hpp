#pragma once
// Identify (/ipfs/id/1.0.0): on request, a peer answers with one Identify
// message (varint-length-prefixed protobuf) and closes the stream:
//   message Identify {
//     optional string protocolVersion = 5;  optional string agentVersion = 6;
//     optional bytes publicKey = 1;         repeated bytes listenAddrs = 2;
//     optional bytes observedAddr = 4;      repeated string protocols = 3;
//   }
// /ipfs/id/push/1.0.0 carries the same message unasked, to announce changes.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/host.hpp"
#include "p2p/peer_id.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace norvane::p2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
// Largest identify answer we read (all messages of one stream together).
inline constexpr std::size_t kMaxIdentifyMessage = 64 * 1024;

struct IdentifyMessage {
  std::optional<std::string> protocol_version;
  std::optional<std::string> agent_version;
  std::optional<std::vector<std::uint8_t>> public_key;
  std::vector<std::vector<std::uint8_t>> listen_addrs;
  std::optional<std::vector<std::uint8_t>> observed_addr;
  std::vector<std::string> protocols;

  // The protobuf, without the length prefix.
  std::vector<std::uint8_t> Encode() const;
  static utils::Result<IdentifyMessage> Decode(std::span<const std::uint8_t> in);
  // Fields set in `later` replace ours; repeated fields are replaced when
  // `later` has any (the push variant sends only what changed).
  void Merge(IdentifyMessage later);
};

// Splits a stream's bytes into varint-length-prefixed messages and merges
// them (peers may split a large answer).
utils::Result<IdentifyMessage> DecodeIdentifyStream(std::span<const std::uint8_t> in);

// The peer's account of itself. The public key, when sent, must be the
// peer's own; addresses that do not parse are skipped.
utils::Result<PeerInfo> PeerInfoFromIdentify(const IdentifyMessage& msg, const PeerId& peer);

// Writes one length-prefixed message and closes our write side.
boost::asio::awaitable<utils::Result<void>> WriteIdentify(utils::ByteStream& s, const IdentifyMessage& msg);
// Reads until the peer closes its write side, within kMaxIdentifyMessage.
boost::asio::awaitable<utils::Result<IdentifyMessage>> ReadIdentify(utils::ByteStream& s);

}  // namespace norvane::p2p
