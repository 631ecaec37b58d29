/*
 * Converts Identify messages between structs and protobuf bytes and moves them over a byte stream.
 * Outgoing, WriteIdentify encodes a message, puts its varint length in front and closes the write
 * side, which ends the read at the other end. Incoming, ReadIdentify collects the stream,
 * DecodeIdentifyStream splits it and merges the messages in order, and PeerInfoFromIdentify turns
 * the result into a PeerInfo once any public key sent matches the expected peer id. No state is
 * kept between calls.
 */
#include "p2p/identify.hpp"

#include "p2p/protobuf.hpp"
#include "p2p/stream_util.hpp"
#include "p2p/varint.hpp"

namespace norvane::p2p {

namespace asio = boost::asio;
using utils::Error;
using utils::Fail;
using utils::Result;

namespace {
// Wire numbers shared with other peers, so they must not be renumbered. A new field needs handling
// in Encode, Decode and Merge alike.
enum : std::uint32_t {
  kFieldPublicKey = 1,
  kFieldListenAddrs = 2,
  kFieldProtocols = 3,
  kFieldObservedAddr = 4,
  kFieldProtocolVersion = 5,
  kFieldAgentVersion = 6,
};

std::vector<std::uint8_t> ToVec(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }
}  // namespace

std::vector<std::uint8_t> IdentifyMessage::Encode() const {
  pb::Writer w;
  // Optionals are tested for presence, not content: a field set to an empty value is still handed
  // to the writer.
  if (public_key) w.Bytes(kFieldPublicKey, *public_key);
  for (const auto& a : listen_addrs) w.Bytes(kFieldListenAddrs, a);
  for (const auto& p : protocols) w.String(kFieldProtocols, p);
  if (observed_addr) w.Bytes(kFieldObservedAddr, *observed_addr);
  if (protocol_version) w.String(kFieldProtocolVersion, *protocol_version);
  if (agent_version) w.String(kFieldAgentVersion, *agent_version);
  return w.Take();
}

Result<IdentifyMessage> IdentifyMessage::Decode(std::span<const std::uint8_t> in) {
  IdentifyMessage m;
  pb::Reader r(in);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(Error::Wrap(f.error(), "identify message"));
    // The known fields are all length-delimited, so one flag serves every case. A known number
    // with another wire type fails the whole message, unlike an unknown number, which is skipped.
    const bool bytes = f->type == pb::WireType::kLengthDelimited;
    switch (f->number) {
      case kFieldPublicKey:
        if (!bytes) return Fail("identify message: publicKey is not bytes");
        // The copy lets the message outlive the input buffer. If the field occurs twice the last
        // one wins, whereas listenAddrs and protocols accumulate.
        m.public_key = ToVec(f->bytes);
        break;
      case kFieldListenAddrs:
        if (!bytes) return Fail("identify message: listenAddrs is not bytes");
        m.listen_addrs.push_back(ToVec(f->bytes));
        break;
      case kFieldProtocols:
        if (!bytes) return Fail("identify message: protocols is not a string");
        m.protocols.emplace_back(f->AsString());
        break;
      case kFieldObservedAddr:
        if (!bytes) return Fail("identify message: observedAddr is not bytes");
        m.observed_addr = ToVec(f->bytes);
        break;
      case kFieldProtocolVersion:
        if (!bytes) return Fail("identify message: protocolVersion is not a string");
        m.protocol_version = std::string(f->AsString());
        break;
      case kFieldAgentVersion:
        if (!bytes) return Fail("identify message: agentVersion is not a string");
        m.agent_version = std::string(f->AsString());
        break;
      default:
        break;  // signedPeerRecord and anything newer
    }
  }
  return m;
}

void IdentifyMessage::Merge(IdentifyMessage later) {
  if (later.protocol_version) protocol_version = std::move(later.protocol_version);
  if (later.agent_version) agent_version = std::move(later.agent_version);
  if (later.public_key) public_key = std::move(later.public_key);
  // An empty list counts as not sent, so a merge can replace a list but cannot clear one.
  if (!later.listen_addrs.empty()) listen_addrs = std::move(later.listen_addrs);
  if (later.observed_addr) observed_addr = std::move(later.observed_addr);
  if (!later.protocols.empty()) protocols = std::move(later.protocols);
}

Result<IdentifyMessage> DecodeIdentifyStream(std::span<const std::uint8_t> in) {
  // Without this check the loop would not run and a message with no fields would be returned as
  // success.
  if (in.empty()) return Fail("identify: empty answer");
  IdentifyMessage out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    auto len = DecodeVarint(in.subspan(pos));
    if (!len) return Fail(Error::Wrap(len.error(), "identify: message length"));
    pos += len->size;
    // Comparing with the remainder avoids the wraparound that pos + len->value could have for a
    // huge length. With 130 bytes and the prefix 80 01 (128), pos is 2 and 128 bytes remain, so
    // the message just fits.
    if (len->value > in.size() - pos) return Fail("identify: truncated message");
    auto m = IdentifyMessage::Decode(in.subspan(pos, len->value));
    if (!m) return Fail(m.error());
    out.Merge(std::move(*m));
    pos += len->value;
  }
  return out;
}

Result<PeerInfo> PeerInfoFromIdentify(const IdentifyMessage& msg, const PeerId& peer) {
  PeerInfo info;
  if (msg.public_key) {
    auto key = PublicKey::FromProtobuf(*msg.public_key);
    if (!key) return Fail(Error::Wrap(key.error(), "identify: public key"));
    if (!peer.MatchesPublicKey(*key)) return Fail("identify: the public key is not the peer's own");
    info.public_key = std::move(*key);
  }
  info.agent_version = msg.agent_version.value_or("");
  info.protocol_version = msg.protocol_version.value_or("");
  info.protocols = msg.protocols;
  for (const auto& a : msg.listen_addrs) {
    if (auto ma = Multiaddr::FromBytes(a)) info.listen_addrs.push_back(std::move(*ma));
  }
  if (msg.observed_addr) {
    if (auto ma = Multiaddr::FromBytes(*msg.observed_addr)) info.observed_addr = std::move(*ma);
  }
  return info;
}

asio::awaitable<Result<void>> WriteIdentify(utils::ByteStream& s, const IdentifyMessage& msg) {
  auto body = msg.Encode();
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + kMaxVarintBytes);
  AppendVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  // The buffer lives in the coroutine frame, so it stays valid while the write is suspended.
  auto w = co_await s.WriteAll(out);
  if (!w) co_return Fail(w.error());
  co_return co_await s.CloseWrite();
}

asio::awaitable<Result<IdentifyMessage>> ReadIdentify(utils::ByteStream& s) {
  auto data = co_await ReadToEnd(s, kMaxIdentifyMessage);
  if (!data) co_return Fail(Error::Wrap(data.error(), "identify"));
  co_return DecodeIdentifyStream(*data);
}

}  // namespace norvane::p2p
