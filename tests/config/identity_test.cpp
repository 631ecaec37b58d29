// The agent's identity from its configured private key: OpenSSH keys made by
// ssh-keygen, PEM keys made by openssl, and the peer id they give, checked
// against js-libp2p and against the tools' own public key output.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "agent/config/config.hpp"
#include "agent/config/openssh_key.hpp"
#include "config_test_util.hpp"

namespace norvane::agent {
namespace {

using testing::Pem;
using testing::PemBody;
using testing::ReadFile;
using testing::Shell;
using testing::TempDir;
using testing::TestData;

// The js-libp2p peer id of the Ed25519 key whose seed is 32 bytes of 0x07
// (generateKeyPairFromSeed + peerIdFromPrivateKey, @libp2p/crypto 5).
constexpr const char* kSeed7PeerId = "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7";

Config WithKey(const std::string& pem) {
  Config c;
  c.private_key_str = pem;
  return c;
}

// The raw 32-byte key inside an "ssh-ed25519 AAAA... comment" line.
std::vector<std::uint8_t> RawKeyFromPubLine(const std::string& line) {
  auto start = line.find(' ') + 1;
  auto end = line.find(' ', start);
  std::string blob = testing::UnBase64(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
  return std::vector<std::uint8_t>(blob.end() - 32, blob.end());
}

TEST(Identity, FixedSeedGivesTheJsLibp2pPeerId) {
  // The key file was written by an independent OpenSSH encoder.
  Config c = WithKey(ReadFile(TestData("ed25519_seed07_openssh.key")));
  auto key = c.GetEd25519PrivateKey();
  ASSERT_TRUE(key) << key.error().Message();
  for (auto b : key->Seed()) EXPECT_EQ(b, 7);
  auto id = c.PeerID();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->ToString(), kSeed7PeerId);
  auto pub = c.GetPublicKey();
  ASSERT_TRUE(pub);
  EXPECT_EQ(p2p::PeerId::FromPublicKey(*pub).ToString(), kSeed7PeerId);
}

TEST(Identity, SshKeygenEd25519KeyMatchesItsPublicKeyFile) {
  TempDir dir;
  ASSERT_TRUE(Shell("ssh-keygen -q -t ed25519 -N '' -C 'agent@example' -f " + (dir / "id")));
  Config c = WithKey(ReadFile(dir / "id"));
  auto pub = c.GetPublicKey();
  ASSERT_TRUE(pub) << pub.error().Message();
  auto expected = RawKeyFromPubLine(ReadFile(dir / "id.pub"));
  EXPECT_EQ(pub->Type(), p2p::KeyType::kEd25519);
  EXPECT_EQ(pub->Data(), expected);

  auto id = c.PeerID();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, p2p::PeerId::FromPublicKey(p2p::PublicKey(p2p::KeyType::kEd25519, expected)));
  EXPECT_TRUE(id->ToString().starts_with("12D3KooW"));

  // The private half signs for the public key ssh-keygen printed.
  auto key = c.GetPrivateKey();
  ASSERT_TRUE(key);
  std::vector<std::uint8_t> msg{'n', 'o', 'n', 'c', 'e'};
  auto sig = key->Sign(msg);
  ASSERT_TRUE(sig);
  auto ok = p2p::PublicKey(p2p::KeyType::kEd25519, expected).Verify(msg, *sig);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);

  // Each call derives the key anew; nothing is cached on the record.
  EXPECT_FALSE(c.private_key.has_value());
  EXPECT_FALSE(c.public_key.has_value());
}

TEST(Identity, OtherKindsOfKeyFailNamingOnlyTheKind) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string make;  // writes the key to "key" in the scratch folder
    const char* kind;
  };
  const std::string out = dir / "key";
  const std::vector<Case> cases = {
      {"openssh rsa", "ssh-keygen -q -t rsa -b 1024 -N '' -f " + out, "*rsa.PrivateKey"},
      {"openssh ecdsa", "ssh-keygen -q -t ecdsa -b 256 -N '' -f " + out, "*ecdsa.PrivateKey"},
      {"pkcs8 rsa", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + out, "*rsa.PrivateKey"},
      {"pkcs8 ec", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + out, "*ecdsa.PrivateKey"},
      {"pkcs8 x25519", "openssl genpkey -algorithm X25519 -out " + out, "*ecdh.PrivateKey"},
      // Ed25519 too: only the OpenSSH form is the agent's identity.
      {"pkcs8 ed25519", "openssl genpkey -algorithm ED25519 -out " + out, "ed25519.PrivateKey"},
      {"pkcs1 rsa", "openssl genrsa -traditional -out " + out + " 1024", "*rsa.PrivateKey"},
      {"sec1 ec", "openssl ecparam -name prime256v1 -genkey -noout -out " + out, "*ecdsa.PrivateKey"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove(out);
    std::filesystem::remove(out + ".pub");
    ASSERT_TRUE(Shell(tc.make));
    std::string pem = ReadFile(out);
    auto key = WithKey(pem).GetEd25519PrivateKey();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Message(), std::string("can't convert ") + tc.kind + " to ed25519.PrivateKey");
    EXPECT_FALSE(WithKey(pem).PeerID());
    // Nothing of the key's content reaches the message.
    std::istringstream lines(pem);
    std::string line;
    for (int i = 0; i < 3 && std::getline(lines, line); ++i) {
    }
    ASSERT_GT(line.size(), 16u);
    EXPECT_EQ(key.error().Message().find(line.substr(0, 16)), std::string::npos);
  }
}

TEST(Identity, PassphraseProtectedKeysAreRefused) {
  TempDir dir;
  ASSERT_TRUE(Shell("ssh-keygen -q -t ed25519 -N 'secret' -f " + (dir / "id")));
  auto key = WithKey(ReadFile(dir / "id")).GetEd25519PrivateKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Message(), "ssh: this private key is passphrase protected");

  std::string legacy =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAAA\n"
      "-----END RSA PRIVATE KEY-----\n";
  key = WithKey(legacy).GetEd25519PrivateKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Message(), "ssh: this private key is passphrase protected");
}

// Damaged copies of the fixed key. Offsets in the openssh-key-v1 layout of
// that file: magic 0-14, "none" twice, empty kdf options, key count at 35,
// public blob 39-93, private block from 94: check words at 98 and 102, key
// type at 110, public key at 125, seed at 161, public half at 193, comment
// length at 225, padding from 229.
TEST(Identity, DamagedKeysFailWithoutCrashing) {
  const std::string good_pem = ReadFile(TestData("ed25519_seed07_openssh.key"));
  const std::string good = PemBody(good_pem);
  ASSERT_EQ(good.size(), 234u);
  auto damaged = [&](std::size_t at, char value) {
    std::string b = good;
    b[at] = value;
    return Pem("OPENSSH PRIVATE KEY", b);
  };
  struct Case {
    const char* name;
    std::string pem;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty", "", "ssh: no key found"},
      {"not pem", "just some text", "ssh: no key found"},
      {"no end line", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n", "ssh: no key found"},
      {"bad base64", "-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----\n",
       "ssh: no key found"},
      {"certificate", Pem("CERTIFICATE", "abc"), "ssh: unsupported key type \"CERTIFICATE\""},
      {"bad magic", damaged(0, 'x'), "ssh: invalid openssh private key format"},
      {"two keys", damaged(38, 2), "ssh: multi-key files are not supported"},
      {"check words", damaged(98, 0x55), "ssh: checkint mismatch"},
      {"unknown type", damaged(120, '8'), "ssh: unhandled key type"},
      {"public field", damaged(130, 0x55), "ssh: ed25519 public key does not match the private key"},
      {"public half", damaged(200, 0x55), "ssh: ed25519 public key does not match the private key"},
      {"seed", damaged(170, 0x55), "ssh: ed25519 public key does not match the private key"},
      {"padding", damaged(233, 9), "ssh: padding not as expected"},
      {"pkcs8 garbage", Pem("PRIVATE KEY", "\x30\x03\x02\x01\x00"), "ssh: failed to parse PKCS #8 private key"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto key = WithKey(tc.pem).GetEd25519PrivateKey();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Message(), tc.message);
  }
  // Every truncation of the container is an error, never a crash.
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto key = WithKey(Pem("OPENSSH PRIVATE KEY", good.substr(0, n))).GetEd25519PrivateKey();
    EXPECT_FALSE(key) << "length " << n;
  }
}

TEST(Identity, KeyTextMayCarryWindowsLineEndingsAndSurroundingText) {
  std::string pem = ReadFile(TestData("ed25519_seed07_openssh.key"));
  std::string crlf;
  for (char ch : pem) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  auto id = WithKey("my agent key:\r\n" + crlf + "\r\n").PeerID();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->ToString(), kSeed7PeerId);
}

TEST(Identity, KeysSetByTheCallerAreReturnedAsTheyAre) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(9);
  auto k9 = p2p::Ed25519PrivateKey::FromSeed(seed);
  ASSERT_TRUE(k9);
  Config c = WithKey(ReadFile(TestData("ed25519_seed07_openssh.key")));
  c.private_key = *k9;
  auto key = c.GetPrivateKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Seed(), seed);
  auto id = c.PeerID();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, p2p::PeerId::FromPublicKey(k9->PublicKey()));
  EXPECT_NE(id->ToString(), kSeed7PeerId);

  c.public_key = p2p::PublicKey(p2p::KeyType::kEd25519, std::vector<std::uint8_t>(32, 1));
  auto pub = c.GetPublicKey();
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->Data(), std::vector<std::uint8_t>(32, 1));
  // The Ed25519 parse ignores the cached keys.
  auto parsed = c.GetEd25519PrivateKey();
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Seed()[0], 7);
}

}  // namespace
}  // namespace norvane::agent
