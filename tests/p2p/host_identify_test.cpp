// The identify message against hand-written protobuf bytes, and the rules for
// what a peer may tell us.
#include <gtest/gtest.h>

#include "p2p/identify.hpp"
#include "p2p/keys.hpp"
#include "test_util.hpp"

namespace norvane::p2p {
namespace {

using testing::Hex;

// /ip4/127.0.0.1/tcp/4001
constexpr std::string_view kAddrHex = "047f000001060fa1";

// The whole encoding is compared, so fields must come out in number order, here 2 to 6, however
// they were set. The public key is left unset and adds no bytes. As an example, the agent version
// is field 6, so its tag is 6 << 3 | 2 = 50 = 0x32, followed by the length 0x0d for its 13
// characters.
TEST(IdentifyMessage, EncodesFieldsAsTheProtobufSchemaSays) {
  IdentifyMessage m;
  m.protocol_version = "2";
  m.agent_version = "Norvane-Agent";
  m.listen_addrs.push_back(Hex(kAddrHex));
  m.protocols = {"/ipfs/id/1.0.0"};
  m.observed_addr = Hex(kAddrHex);
  // field 2 (listenAddrs), 3 (protocols), 4 (observedAddr), 5, 6; each a
  // length-delimited field: tag = number << 3 | 2.
  auto want = Hex(std::string("12") + "08" + std::string(kAddrHex) +   //
                  "1a0e" + "2f697066732f69642f312e302e30" +             // "/ipfs/id/1.0.0"
                  "2208" + std::string(kAddrHex) +                     //
                  "2a0132" +                                           // "2"
                  "320d" + "4e6f7276616e652d4167656e74");              // "Norvane-Agent"
  EXPECT_EQ(m.Encode(), want);
}

// A skipped field must be consumed whole, or the next tag is read from the wrong place. The tag
// bytes 98 06 decode to 0x18 + 6 * 128 = 792 = 99 << 3 | 0, so a two-byte tag and its one-byte
// value 05 both have to go.
TEST(IdentifyMessage, DecodesAndSkipsUnknownFields) {
  // agentVersion "js", field 8 (signedPeerRecord, unknown to us), two
  // protocols, a varint field 99.
  auto in = Hex("32026a73" "4203010203" "1a022f61" "1a022f62" "9806" "05");
  auto m = IdentifyMessage::Decode(in);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->agent_version, "js");
  // A field that was not sent stays unset, which is distinct from an empty string.
  EXPECT_FALSE(m->protocol_version.has_value());
  EXPECT_EQ(m->protocols, (std::vector<std::string>{"/a", "/b"}));
}

TEST(IdentifyMessage, RejectsMalformedInput) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // Tags carry the wire type in the low three bits: 0x30 is field 6 as a varint, 0x0d field 1 as
  // fixed32, 0x33 field 6 as a group start. The last length runs past the ten bytes a 64-bit
  // varint may take.
  for (const auto& c : {
           Case{"truncated length", "3205"},
           Case{"agent version as varint", "3005"},
           Case{"public key as fixed32", "0d01020304"},
           Case{"group wire type", "33"},
           Case{"overlong varint", "32ffffffffffffffffffff01"},
       }) {
    EXPECT_FALSE(IdentifyMessage::Decode(Hex(c.hex))) << c.name;
  }
}

TEST(IdentifyStream, MergesSeveralLengthPrefixedMessages) {
  // Two messages: {agentVersion "a", protocols ["/x"]}, {protocols ["/y"]}.
  auto in = Hex("07" "320161" "1a022f78" "04" "1a022f79");
  auto m = DecodeIdentifyStream(in);
  ASSERT_TRUE(m) << m.error().Message();
  // The second message has no agent version, so the first one's value survives the merge.
  EXPECT_EQ(m->agent_version, "a");
  // A later protocol list replaces the earlier one; it is not appended to it.
  EXPECT_EQ(m->protocols, (std::vector<std::string>{"/y"}));

  EXPECT_FALSE(DecodeIdentifyStream({})) << "empty answer";
  // The prefix announces nine bytes and three follow.
  EXPECT_FALSE(DecodeIdentifyStream(Hex("09" "320161"))) << "length past the end";
  EXPECT_FALSE(DecodeIdentifyStream(Hex("80"))) << "truncated varint";
}

TEST(IdentifyPeerInfo, AcceptsOnlyThePeersOwnKey) {
  auto a = Ed25519PrivateKey::Generate();
  auto b = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(a && b);
  auto peer_a = PeerId::FromPublicKey(a->PublicKey());

  IdentifyMessage m;
  m.agent_version = "Norvane-Agent";
  m.public_key = a->PublicKey().ToProtobuf();
  m.listen_addrs = {Hex(kAddrHex), Hex("ff")};  // the second does not parse: skipped
  // A bad address costs only itself, while a key that is wrong or malformed fails the whole
  // message, as the two checks at the end show.
  auto info = PeerInfoFromIdentify(m, peer_a);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->agent_version, "Norvane-Agent");
  ASSERT_EQ(info->listen_addrs.size(), 1u);
  EXPECT_EQ(info->listen_addrs[0].ToString(), "/ip4/127.0.0.1/tcp/4001");
  ASSERT_TRUE(info->public_key.has_value());

  m.public_key = b->PublicKey().ToProtobuf();
  EXPECT_FALSE(PeerInfoFromIdentify(m, peer_a)) << "someone else's key";
  m.public_key = Hex("0801");
  EXPECT_FALSE(PeerInfoFromIdentify(m, peer_a)) << "malformed key";
}

}  // namespace
}  // namespace norvane::p2p
