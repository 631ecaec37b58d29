/*
 * Converts between public keys, binary multihashes and the text forms of a peer id. Parse strips
 * whichever text wrapping it finds and hands the inner bytes to FromBytes, where CheckMultihash
 * verifies the framing before anything is stored. FromPublicKey skips that check because it
 * assembles the framing itself. Equality, ordering and hashing look at the stored bytes alone, so
 * a key has to encode to the same bytes each time for its ids to match.
 */
#include "p2p/peer_id.hpp"

#include <openssl/evp.h>

#include "p2p/multibase.hpp"
#include "p2p/varint.hpp"

namespace norvane::p2p {

namespace {
constexpr std::uint64_t kIdentityCode = 0x00;
constexpr std::uint64_t kSha256Code = 0x12;
constexpr std::uint64_t kLibp2pKeyCodec = 0x72;
constexpr std::size_t kMaxInlineKey = 42;
// Peer id text is ~52 characters (identity Ed25519) or 46 (sha2-256); CIDs a
// little more. Anything far beyond is not a peer id.
constexpr std::size_t kMaxPeerIdText = 256;
// Identity multihashes inline a key; bound them like keys are bounded.
constexpr std::size_t kMaxIdentityDigest = 4096;

// Checks the multihash framing: a supported code and a digest of the
// announced length that ends the input.
utils::Result<void> CheckMultihash(std::span<const std::uint8_t> mh) {
  auto code = DecodeVarint(mh);
  if (!code) return utils::Fail(utils::Error::Wrap(code.error(), "peer id: multihash code"));
  auto rest = mh.subspan(code->size);
  auto len = DecodeVarint(rest);
  if (!len) return utils::Fail(utils::Error::Wrap(len.error(), "peer id: multihash length"));
  rest = rest.subspan(len->size);
  // Exact equality rejects a truncated digest as well as trailing bytes. For 00 24 followed by 36
  // bytes, the announced length is 0x24 = 36 and rest holds 36, so it passes.
  if (len->value != rest.size()) return utils::Fail("peer id: multihash length does not match its digest");
  if (code->value == kSha256Code) {
    if (len->value != 32) return utils::Fail("peer id: sha2-256 digest must be 32 bytes");
  } else if (code->value == kIdentityCode) {
    if (len->value > kMaxIdentityDigest) return utils::Fail("peer id: identity digest too large");
  } else {
    return utils::Fail(utils::Error::Format("peer id: unsupported multihash code 0x{:x}", code->value));
  }
  return utils::Ok();
}
}  // namespace

PeerId PeerId::FromPublicKey(const PublicKey& key) {
  auto enc = key.ToProtobuf();
  std::vector<std::uint8_t> mh;
  // The limit is inclusive. A 36-byte encoding becomes 00 24 plus itself, 38 bytes in all; a
  // 43-byte one becomes 12 20 plus its 32-byte digest, 34 bytes.
  if (enc.size() <= kMaxInlineKey) {
    AppendVarint(mh, kIdentityCode);
    AppendVarint(mh, enc.size());
    mh.insert(mh.end(), enc.begin(), enc.end());
  } else {
    unsigned char digest[32];
    unsigned int dlen = 0;
    EVP_Digest(enc.data(), enc.size(), digest, &dlen, EVP_sha256(), nullptr);
    AppendVarint(mh, kSha256Code);
    AppendVarint(mh, 32);
    mh.insert(mh.end(), digest, digest + 32);
  }
  return PeerId(std::move(mh));
}

utils::Result<PeerId> PeerId::FromBytes(std::span<const std::uint8_t> multihash) {
  if (auto r = CheckMultihash(multihash); !r) return utils::Fail(r.error());
  return PeerId(std::vector<std::uint8_t>(multihash.begin(), multihash.end()));
}

utils::Result<PeerId> PeerId::Parse(std::string_view text) {
  if (text.empty()) return utils::Fail("peer id: empty text");
  if (text.size() > kMaxPeerIdText) return utils::Fail("peer id: text too long");
  // Base58btc writes a leading zero byte as '1', which is how an identity multihash begins; 12 20
  // comes out as "Qm". This test must precede the multibase decode, which would take the first
  // character for a base prefix.
  if (text[0] == '1' || text.starts_with("Qm")) {
    auto raw = Base58Decode(text);
    if (!raw) return utils::Fail(utils::Error::Wrap(raw.error(), "peer id"));
    return FromBytes(*raw);
  }
  auto raw = MultibaseDecode(text);
  if (!raw) return utils::Fail(utils::Error::Wrap(raw.error(), "peer id"));
  // The span only views raw, which therefore has to live until FromBytes has copied the multihash
  // out.
  std::span<const std::uint8_t> cid(*raw);
  auto version = DecodeVarint(cid);
  if (!version) return utils::Fail(utils::Error::Wrap(version.error(), "peer id: CID version"));
  if (version->value != 1) return utils::Fail(utils::Error::Format("peer id: CID version {}, want 1", version->value));
  // Each step cuts off the varint it has just read: 01 72 00 24 ... becomes 72 00 24 ... here and
  // 00 24 ... for FromBytes.
  cid = cid.subspan(version->size);
  auto codec = DecodeVarint(cid);
  if (!codec) return utils::Fail(utils::Error::Wrap(codec.error(), "peer id: CID codec"));
  if (codec->value != kLibp2pKeyCodec)
    return utils::Fail(utils::Error::Format("peer id: CID codec 0x{:x} is not libp2p-key", codec->value));
  return FromBytes(cid.subspan(codec->size));
}

std::string PeerId::ToString() const { return Base58Encode(bytes_); }

std::string PeerId::ToCidString() const {
  std::vector<std::uint8_t> cid;
  AppendVarint(cid, 1);
  AppendVarint(cid, kLibp2pKeyCodec);
  cid.insert(cid.end(), bytes_.begin(), bytes_.end());
  return MultibaseEncodeBase32(cid);
}

utils::Result<PublicKey> PeerId::ExtractPublicKey() const {
  auto code = DecodeVarint(bytes_);
  // Only a default-constructed id has no bytes; the other ways to build one leave a readable code
  // in front.
  if (!code) return utils::Fail("peer id: empty");
  if (code->value != kIdentityCode) return utils::Fail("peer id does not inline its public key");
  std::span<const std::uint8_t> rest(bytes_);
  rest = rest.subspan(code->size);
  auto len = DecodeVarint(rest);
  if (!len) return utils::Fail(len.error());
  // The length is not compared with the remaining bytes again, since CheckMultihash or
  // FromPublicKey already made the two agree.
  return PublicKey::FromProtobuf(rest.subspan(len->size));
}

// Derives the id from the key and compares bytes, so it also works for sha2-256 ids, from which no
// key can be extracted.
bool PeerId::MatchesPublicKey(const PublicKey& key) const { return !Empty() && FromPublicKey(key) == *this; }

}  // namespace norvane::p2p

// Equal ids hold equal bytes and so hash alike, as unordered containers require. The unsigned
// multiplication may wrap, which is well defined; an empty id yields the start value.
std::size_t std::hash<norvane::p2p::PeerId>::operator()(const norvane::p2p::PeerId& id) const noexcept {
  // FNV-1a over the multihash bytes.
  const auto& b = id.Bytes();
  std::size_t h = 1469598103934665603ull;
  for (std::uint8_t c : b) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}
