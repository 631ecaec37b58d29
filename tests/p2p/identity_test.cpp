// Varints, base encodings, keys and peer ids against published vectors and
// fixtures made by other tools (js-libp2p, the openssl command line).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "p2p/keys.hpp"
#include "p2p/multibase.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/protobuf.hpp"
#include "p2p/varint.hpp"
#include "test_util.hpp"

namespace norvane::p2p {
namespace {

using testing::Bytes;
using testing::Hex;

// Each byte carries seven bits of the value, low group first, with the top bit set while more
// follow. So 300 splits into 0x2c and 2 and becomes ac 02. The last case, 2^63 - 1, fills nine
// bytes exactly.
TEST(Varint, EncodesMinimally) {
  struct Case {
    std::uint64_t v;
    std::string hex;
  } cases[] = {{0, "00"},       {1, "01"},         {127, "7f"},       {128, "8001"},
               {255, "ff01"},   {300, "ac02"},     {16384, "808001"}, {(1ull << 63) - 1, "ffffffffffffffff7f"}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    AppendVarint(out, c.v);
    EXPECT_EQ(HexEncode(out), c.hex) << c.v;
    // The size function has to agree with the encoder for every case, or length prefixes computed
    // ahead of the data would be off.
    EXPECT_EQ(VarintSize(c.v), out.size());
    auto d = DecodeVarint(out);
    ASSERT_TRUE(d) << c.v;
    EXPECT_EQ(d->value, c.v);
    EXPECT_EQ(d->size, out.size());
  }
}

// The inputs fail for three reasons: the data is empty or ends while the top bit still asks for
// more (80, ffff), a final zero byte adds nothing (8000, ff00), or the value needs more than nine
// bytes. The last one spells 2^64 - 1 in ten bytes.
TEST(Varint, RejectsBadInput) {
  for (std::string hex : {"", "80", "ffff", "8000", "ff00", "ffffffffffffffff80", "ffffffffffffffffff01"}) {
    EXPECT_FALSE(DecodeVarint(Hex(hex))) << hex;
  }
}

TEST(Multibase, Base58AndBase32) {
  // Known base58btc strings (Bitcoin alphabet).
  EXPECT_EQ(Base58Encode(Bytes("Hello World!")), "2NEpo7TZRRrLZSi2U");
  // Every leading zero byte becomes one '1'. The rest, 0x0102 = 258 = 4 * 58 + 26, gives the
  // digits '5' and 'T'.
  EXPECT_EQ(Base58Encode(Hex("00000102")), "115T");
  EXPECT_EQ(Base58Encode({}), "");
  auto d = Base58Decode("115T");
  ASSERT_TRUE(d);
  EXPECT_EQ(HexEncode(*d), "00000102");
  // These four characters are the ones the alphabet leaves out because they look alike.
  EXPECT_FALSE(Base58Decode("0OIl"));
  // RFC 4648 vectors, lower case without padding.
  EXPECT_EQ(Base32Encode(Bytes("foobar")), "mzxw6ytboi");
  // One byte fills two characters: 0x66 is 01100 110, and the second group is padded with zero
  // bits to 11000, giving 'm' and 'y'.
  EXPECT_EQ(Base32Encode(Bytes("f")), "my");
  // One character holds five bits and three hold fifteen, so neither length can come from whole
  // bytes. The others fail for a foreign character, mixed case and padding.
  for (std::string bad : {"m", "mzx", "mz!", "mZxw6ytboi", "mz======"}) EXPECT_FALSE(Base32Decode(bad)) << bad;
  // Text in upper case throughout is accepted; the mixed spelling in the list above is not.
  EXPECT_EQ(testing::Str(*Base32Decode("MZXW6YTBOI")), "foobar");
  // The first character names the base and is not data: 'm' is base64, 'f' is lower case hex.
  EXPECT_EQ(testing::Str(*MultibaseDecode("mZm9vYmFy")), "foobar");
  EXPECT_EQ(testing::Str(*MultibaseDecode("f666f6f")), "foo");
  EXPECT_FALSE(MultibaseDecode("Bmzxw"));  // prefix says upper case
  EXPECT_FALSE(MultibaseDecode("?abc"));
}

// Field number 1000 makes the last key 1000 << 3 = 8000, which needs two varint bytes, so keys
// longer than one byte are covered as well.
TEST(Protobuf, ReadsWhatItWritesAndSkipsUnknown) {
  pb::Writer w;
  w.Varint(1, 150);
  w.String(2, "testing");
  w.Varint(1000, 7);
  auto buf = w.Take();
  // 08 96 01: field 1 = 150 as in the protobuf encoding guide.
  EXPECT_EQ(HexEncode(std::span(buf).first(3)), "089601");
  pb::Reader r(buf);
  auto f1 = r.Next();
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->varint, 150u);
  auto f2 = r.Next();
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->AsString(), "testing");
  auto f3 = r.Next();
  ASSERT_TRUE(f3);
  EXPECT_EQ(f3->number, 1000u);
  EXPECT_TRUE(r.Done());
}

// Most entries are a key byte with a broken remainder. 0x12 is field 2 with a length, 0x09 is
// field 1 as eight fixed bytes and 0x0d is field 1 as four, so the last two run out of data.
TEST(Protobuf, RejectsMalformed) {
  for (std::string hex : {
           "12",                    // length missing
           "1205616263",            // length past the end
           "0b",                    // group start
           "00",                    // field number 0
           "08ffffffffffffffffff7f",  // varint over 10 bytes
           "09010203",              // truncated fixed64
           "0d01",                  // truncated fixed32
       }) {
    auto bytes = Hex(hex);
    pb::Reader r(bytes);
    bool failed = false;
    // The error may come from any field, so the reader is driven until it fails or reaches the
    // end. Leaving at the first failure also ends the loop if the reader stays where it was.
    while (!r.Done()) {
      if (!r.Next()) {
        failed = true;
        break;
      }
    }
    EXPECT_TRUE(failed) << hex;
  }
}

// Test vectors of the peer id document.
constexpr std::string_view kEdPrivate =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c"
    "3cacf6010f0e42d474fce27e";
// Both messages start with field 1 = type 1, then field 2 with its length: 0x20 for a public key,
// 0x40 for the seed followed by the public key. The 32 key bytes here are therefore the tail of
// kEdPrivate.
constexpr std::string_view kEdPublic = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

TEST(Keys, Ed25519VectorsRoundTrip) {
  auto k = Ed25519PrivateKey::FromProtobuf(Hex(kEdPrivate));
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(HexEncode(k->PublicKey().ToProtobuf()), kEdPublic);
  EXPECT_EQ(HexEncode(k->ToProtobuf()), kEdPrivate);
  auto pub = PublicKey::FromProtobuf(Hex(kEdPublic));
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, k->PublicKey());

  auto sig = k->Sign(Bytes("message"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
  // Verify returns a result that wraps a bool, so the star reads the verdict, and a call that
  // failed outright would have no verdict to read.
  EXPECT_TRUE(*pub->Verify(Bytes("message"), *sig));
  EXPECT_FALSE(*pub->Verify(Bytes("messagf"), *sig));
  (*sig)[0] ^= 1;
  EXPECT_FALSE(*pub->Verify(Bytes("message"), *sig));
  // A signature of the wrong length counts as a verdict of false, not as an error.
  EXPECT_FALSE(*pub->Verify(Bytes("message"), std::span(*sig).first(10)));
}

TEST(Keys, RFC8032Signature) {
  // RFC 8032 section 7.1, test 1 (empty message).
  auto k = Ed25519PrivateKey::FromSeed(Hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  ASSERT_TRUE(k);
  EXPECT_EQ(HexEncode(k->RawPublicKey()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = k->Sign({});
  ASSERT_TRUE(sig);
  // Ed25519 signing uses no randomness, so the whole signature can be compared with the published
  // one.
  EXPECT_EQ(HexEncode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
            "5bbe24655141438e7a100b");
}

TEST(Keys, RejectsBadKeyMessages) {
  // The element type is spelled out because one entry is built as a std::string, and a bare braced
  // list of mixed types would not compile.
  for (std::string hex : std::vector<std::string>{
           "",
           "0801",                                  // no data
           "1220" + std::string(64, '0'),           // no type
           "080512020102",                          // unknown type 5
           "080112050102030405",                    // Ed25519 public key of 5 bytes
       }) {
    EXPECT_FALSE(PublicKey::FromProtobuf(Hex(hex))) << hex;
  }
  // Private: wrong size, public half not matching, 96-byte form with differing copies.
  std::string priv = std::string(kEdPrivate);
  // The length byte 0x1f matches the 62 hex digits kept, so the message itself is well formed and
  // the refusal rests on the 31-byte key size.
  EXPECT_FALSE(Ed25519PrivateKey::FromProtobuf(Hex("0801121f" + priv.substr(8, 62))));
  std::string mismatched = priv;
  // Changing the last hex digit from 'e' to '0' leaves the seed intact but gives a public half
  // that the seed does not produce.
  mismatched.back() = mismatched.back() == '0' ? '1' : '0';
  EXPECT_FALSE(Ed25519PrivateKey::FromProtobuf(Hex(mismatched)));
  // The first 8 digits are the header and the next 64 the seed, so this builds seed, public key
  // and public key again: 3 * 32 = 96 = 0x60 bytes.
  std::string old_form = "08011260" + priv.substr(8) + priv.substr(8 + 64);
  EXPECT_TRUE(Ed25519PrivateKey::FromProtobuf(Hex(old_form)));
  std::string old_bad = "08011260" + priv.substr(8) + std::string(64, 'a');
  EXPECT_FALSE(Ed25519PrivateKey::FromProtobuf(Hex(old_bad)));
  EXPECT_FALSE(Ed25519PrivateKey::FromSeed(Hex("0102")));
}

TEST(Keys, VerifiesSignaturesMadeByOpenssl) {
  std::ifstream in(std::string(NORVANE_SOURCE_DIR) + "/tests/p2p/fixtures/openssl_signatures.txt");
  ASSERT_TRUE(in);
  std::string line;
  int checked = 0;
  auto msg = Bytes("noise-libp2p-static-key:fixture");
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string type, key, sig;
    ls >> type >> key >> sig;
    // Any word other than ECDSA or RSA is taken as secp256k1, so a new key type in the fixture
    // needs a branch here.
    KeyType t = type == "ECDSA" ? KeyType::kECDSA : type == "RSA" ? KeyType::kRSA : KeyType::kSecp256k1;
    PublicKey pk(t, Hex(key));
    auto ok = pk.Verify(msg, Hex(sig));
    ASSERT_TRUE(ok) << type << ": " << ok.error().Message();
    EXPECT_TRUE(*ok) << type;
    auto other = pk.Verify(Bytes("another message"), Hex(sig));
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other) << type;
    // Peer ids of keys this size are sha2-256 except for secp256k1.
    auto id = PeerId::FromPublicKey(pk);
    // The secp256k1 key message is short enough to be placed in the id as it is. The larger ECDSA
    // and RSA messages are hashed, and the multihash header 12 20 is what shows as "Qm".
    EXPECT_EQ(id.ToString().substr(0, 2), t == KeyType::kSecp256k1 ? "16" : "Qm") << type;
    ++checked;
  }
  // Without the count, a fixture holding just comments would pass with nothing verified.
  EXPECT_EQ(checked, 3);
  // A key of one type carrying another type's material is refused.
  EXPECT_FALSE(PublicKey(KeyType::kRSA, Hex("3059301306072a8648ce3d020106082a8648ce3d0301070342000400")).Verify(msg, {}));
  // No star here: the result itself must be an error, unlike a signature that simply does not
  // match.
  EXPECT_FALSE(PublicKey(KeyType::kSecp256k1, Hex("02")).Verify(msg, Hex("3000")));
}

TEST(PeerId, SeedOfSevensMatchesJsLibp2p) {
  std::vector<std::uint8_t> seed(32, 0x07);
  auto k = Ed25519PrivateKey::FromSeed(seed);
  ASSERT_TRUE(k);
  auto id = PeerId::FromPublicKey(k->PublicKey());
  EXPECT_EQ(id.ToString(), "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7");
  auto parsed = PeerId::Parse("12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, id);
  // The id embeds the whole key message instead of a digest, which is why the key can be recovered
  // from text alone.
  auto key = parsed->ExtractPublicKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, k->PublicKey());
  EXPECT_TRUE(id.MatchesPublicKey(k->PublicKey()));
  // The CID form decodes to the same peer.
  auto cid = id.ToCidString();
  // 'b' marks base32, and the bytes 01 72 00 (CID version, libp2p-key codec, identity hash) encode
  // to "afzaa".
  EXPECT_EQ(cid.substr(0, 6), "bafzaa");
  auto from_cid = PeerId::Parse(cid);
  ASSERT_TRUE(from_cid);
  EXPECT_EQ(*from_cid, id);
}

TEST(PeerId, DocumentExamples) {
  auto ed = PeerId::Parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(ed);
  EXPECT_TRUE(ed->ExtractPublicKey());
  EXPECT_EQ(ed->ToString(), "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");

  auto qm = PeerId::Parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(qm);
  EXPECT_EQ(qm->Bytes().size(), 34u);
  // This id holds a sha2-256 digest: two header bytes and 32 digest bytes, from which no key can
  // be recovered.
  EXPECT_FALSE(qm->ExtractPublicKey());
  EXPECT_EQ(qm->ToString(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");

  auto cid = PeerId::Parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(cid) << cid.error().Message();
  EXPECT_EQ(cid->ToCidString(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  // The count of 34 shows that the CID version and codec are dropped and just the multihash is
  // kept.
  EXPECT_EQ(cid->Bytes().size(), 34u);
}

TEST(PeerId, RejectsBadText) {
  for (std::string bad : std::vector<std::string>{
           "",
           "12D3KooW",                                          // truncated multihash
           "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az",  // one character short
           "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",     // digest too short
           "Qm0000",                                            // not base58
           "bafybeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",  // CID codec dag-pb, not libp2p-key
           "xyz",                                                // unknown multibase
           std::string(300, '1'),
       }) {
    // The entry of 300 '1' characters is valid base58 for 300 zero bytes. Read as a multihash, it
    // has code 0 and length 0 with 298 bytes left over.
    EXPECT_FALSE(PeerId::Parse(bad)) << bad;
  }
  // Unsupported multihash code (sha1 = 0x11).
  EXPECT_FALSE(PeerId::FromBytes(Hex("1114" + std::string(40, '0'))));
}

}  // namespace
}  // namespace norvane::p2p
