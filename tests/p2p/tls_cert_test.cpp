// Certificates of the libp2p TLS handshake: the published vectors, our own
// certificates, and certificates built here directly with OpenSSL that break
// one rule each.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <optional>
#include <string>

#include "p2p/tls_cert.hpp"
#include "test_util.hpp"

namespace norvane::p2p {
namespace {

using testing::Hex;
using Clock = std::chrono::system_clock;

// 2026-01-01, well inside the vectors' 1975..4096 window.
const Clock::time_point kNow = Clock::from_time_t(1767225600);

// Each case pairs a DER certificate in hex with the peer ID it must yield. The three accepted
// cases cover different host key types, and the last must fail verification because its key and
// signature do not belong together.
TEST(TlsCert, PublishedVectors) {
  struct Case {
    const char* name;
    const char* cert;
    const char* peer;  // empty: must be refused
  } cases[] = {
      {"ed25519",
       "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30"
       "0806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30203112301006035504"
       "0a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c90"
       "1d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8"
       "173e55bd37e381569ea37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2"
       "fbde7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8"
       "207792e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6b6c527"
       "11a881778718238f650c9fb48943ae6ee6d28427dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb764d322e"
       "a983ed36a31b77",
       "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv"},
      {"ecdsa",
       "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30"
       "0806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30203112301006035504"
       "0a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c90"
       "1d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8"
       "173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d"
       "020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da756"
       "3e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57f436aa62350ce65241"
       "8c019df5d98a3ac666c9386a022100aa59d704a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe8918f71eaae300a06082a86"
       "48ce3d04030203470030440220799395b0b6c1e940a7e4484705f610ab51ed376f19ff9d7c16757cfbf61b8d4302206205c03fbb0f"
       "95205c779be86581d3e31c01871ad5d1f3435bcf375cb0e5088a",
       "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE"},
      {"secp256k1",
       "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30"
       "0806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30203112301006035504"
       "0a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c90"
       "1d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8"
       "173e55bd37e381569ea38184308181307f060a2b0601040183a25a01010471306f0425080212210206dc6968726765b820f050263e"
       "cecf7f71e4955892776c0970542efd689d2382044630440220145e15a991961f0d08cd15425bb95ec93f6ffa03c5a385eedc34ecf4"
       "64c7a8ab022026b3109b8a3f40ef833169777eb2aa337cfb6282f188de0666d1bcec2a4690dd300a06082a8648ce3d040302034900"
       "3046022100e1a217eeef9ec9204b3f774a08b70849646b6a1e6b8b27f93dc00ed58545d9fe022100b00dafa549d0f03547878338c7"
       "b15e7502888f6d45db387e5ae6b5d46899cef0",
       "16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs"},
      {"peer id and key mismatch",
       "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30"
       "0806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30203112301006035504"
       "0a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c90"
       "1d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8"
       "173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d"
       "020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da756"
       "3e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd1558df0da2b117dfdcc0"
       "399bc2504ebe7de6f65cade72802206de96e2a5be9b6202adba24ee0362e490641ac45c240db71fe955f2c5cf8df6e300a06082a86"
       "48ce3d0403020348003045022100e847f267f43717358f850355bdcabbefb2cfbf8a3c043b203a14788a092fe8db022027c1d04a2d"
       "41fd6b57a7e8b3989e470325de4406e52e084e34a3fd56eef0d0df",
       ""},
  };
  for (const auto& c : cases) {
    auto der = Hex(c.cert);
    // Hex() returns an empty vector when decoding fails. Without this check, a typo in the refused
    // vector would look like a correct refusal.
    ASSERT_FALSE(der.empty()) << c.name;
    auto r = VerifyPeerCertificate(der, kNow);
    if (std::string(c.peer).empty()) {
      EXPECT_FALSE(r) << c.name;
      // A refused result holds no value, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->id.ToString(), c.peer) << c.name;
    // The returned key must be the one the ID was derived from, since callers get both from the
    // same result.
    EXPECT_TRUE(r->id.MatchesPublicKey(r->key)) << c.name;
  }
}

// One certificate is made at kNow and then checked at several moments, so only the time differs
// between cases. The accepted window opens between 59 minutes and 2 hours before kNow, and ends
// somewhere between 50 and 101 years of 365 days after it.
TEST(TlsCert, OwnCertificateRoundTripsWithinItsWindow) {
  auto host = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(host);
  auto id = TlsIdentity::Make(*host, kNow);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_NE(id->CertPem().find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(id->KeyPem().find("PRIVATE KEY"), std::string::npos);

  struct Case {
    const char* name;
    Clock::time_point at;
    bool ok;
  } cases[] = {
      {"now", kNow, true},
      {"an hour of clock skew", kNow - std::chrono::minutes(59), true},
      {"fifty years on", kNow + std::chrono::hours(24 * 365 * 50), true},
      {"before the window", kNow - std::chrono::hours(2), false},
      {"after the window", kNow + std::chrono::hours(24 * 365 * 101), false},
  };
  for (const auto& c : cases) {
    auto r = VerifyPeerCertificate(id->CertDer(), c.at);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // Refused cases have no ID to compare; accepted ones must name the host key, not the key of
    // the certificate itself.
    if (r) {
      EXPECT_EQ(r->id, PeerId::FromPublicKey(host->PublicKey())) << c.name;
    }
  }
  // A peer presenting its certificate twice (a chain) is refused.
  std::span<const std::uint8_t> one(id->CertDer());
  std::span<const std::uint8_t> two[] = {one, one};
  // The same bytes pass when presented alone, so the refusal of two must come from the count. An
  // empty chain is refused as well.
  EXPECT_TRUE(VerifyPeerCertificates(std::span(two).first(1), kNow));
  EXPECT_FALSE(VerifyPeerCertificates(two, kNow));
  EXPECT_FALSE(VerifyPeerCertificates({}, kNow));
}

// The remembering check answers exactly as the full one, whatever it saw
// before, and forgets the oldest certificates beyond its capacity.
TEST(TlsCert, CacheAnswersAsTheFullCheck) {
  std::vector<std::vector<std::uint8_t>> certs;
  std::vector<PeerId> ids;
  for (int i = 0; i < 3; ++i) {
    auto host = Ed25519PrivateKey::Generate();
    ASSERT_TRUE(host);
    auto id = TlsIdentity::Make(*host, kNow);
    ASSERT_TRUE(id);
    certs.push_back(id->CertDer());
    ids.push_back(PeerId::FromPublicKey(host->PublicKey()));
  }
  // The forgery differs from certs[0] by a single bit, so a lookup that compared less than the
  // whole certificate could confuse the two.
  auto forged = certs[0];
  forged[forged.size() - 5] ^= 0x01;  // inside the self-signature

  // Room for two while three certificates take turns, so entries are pushed out and have to be
  // checked again during the loops.
  PeerCertificateCache cache(2);
  // Wraps one certificate as a chain of length one, the form the cache takes. The array only lives
  // until the call returns.
  auto verify = [&](const std::vector<std::uint8_t>& der, Clock::time_point at) {
    std::span<const std::uint8_t> chain[] = {der};
    return cache.Verify(chain, at);
  };
  // The order matters: each certificate is accepted at kNow first, then asked about 2 hours
  // earlier and 101 years later, where a remembered success must still be refused. The last time,
  // 59 minutes before kNow, is valid again, so an earlier refusal must not stick either.
  const Clock::time_point times[] = {kNow, kNow - std::chrono::hours(2), kNow + std::chrono::hours(24 * 365 * 101),
                                     kNow - std::chrono::minutes(59)};
  // The second round repeats the questions with a cache already filled by the first.
  for (int round = 0; round < 2; ++round) {
    for (auto at : times) {
      for (std::size_t i = 0; i < certs.size(); ++i) {
        auto full = VerifyPeerCertificate(certs[i], at);
        auto cached = verify(certs[i], at);
        ASSERT_EQ(cached.has_value(), full.has_value()) << "cert " << i << " round " << round;
        if (cached) {
          EXPECT_EQ(cached->id, ids[i]);
          // The window is compared as well as the ID, because a wrong remembered date would give
          // wrong answers at other times.
          EXPECT_EQ(cached->not_before, full->not_before);
          EXPECT_EQ(cached->not_after, full->not_after);
        } else {
          // The error text must match too, so a caller cannot tell which of the two checks
          // answered.
          EXPECT_EQ(cached.error().Message(), full.error().Message());
        }
      }
      // Asked right after the genuine certificates at the same time, so their success must not
      // carry over to the altered bytes.
      EXPECT_FALSE(verify(forged, at));
      EXPECT_LE(cache.Size(), 2u);
    }
  }
  // Certificate times hold whole seconds, hence the floor. Here kNow is 1767225600, so the window
  // opens at 1767222000.
  EXPECT_EQ(verify(certs[2], kNow)->not_before, std::chrono::floor<std::chrono::seconds>(kNow - std::chrono::hours(1)));
  // Chains are not remembered: two certificates stay refused.
  std::span<const std::uint8_t> two[] = {certs[0], certs[0]};
  // certs[0] is acceptable by itself, so the refusal is due to the chain length.
  EXPECT_FALSE(cache.Verify(two, kNow));
}

// Builds certificates with OpenSSL directly, each breaking one rule.
struct CertRecipe {
  // Both bounds are offsets in seconds from kNow, not from the real clock. The defaults give a
  // window of one hour either way, which keeps the tests independent of the day they run.
  long not_before_s = -3600;
  long not_after_s = 3600;
  bool with_extension = true;
  bool extension_twice = false;
  bool extension_critical = false;
  bool sign_other_spki = false;  // the host key signs another key's SPKI
  // Signs with a key other than the one the certificate carries, so the signature does not verify
  // against its own public key.
  bool self_sign_with_other_key = false;
  // Null adds no extra extension, and extra_critical then has no effect.
  const char* extra_oid = nullptr;
  bool extra_critical = false;
  bool basic_constraints_critical = false;
};

// Turns a C free function into a deleter type without state, so every OpenSSL object below is
// released when its unique_ptr goes out of scope. The unique_ptr does not call it for null.
template <auto Fn>
struct Free {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};

// Returns the DER SubjectPublicKeyInfo. The first call, with no buffer, only reports the length;
// the second writes the bytes and moves its pointer past them, which is why p is a separate
// variable.
std::vector<std::uint8_t> Spki(EVP_PKEY* pk) {
  int n = i2d_PUBKEY(pk, nullptr);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_PUBKEY(pk, &p);
  return out;
}

// Appends an extension with the given raw value. OpenSSL copies the object and the octet string
// into the extension, and the extension into the certificate, so the local owners still free their
// own copies.
void AddExt(X509* x, const char* oid, bool critical, std::span<const std::uint8_t> value) {
  // The 1 accepts only the dotted numeric form, so the text is not looked up as a name.
  std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT_free>> obj(OBJ_txt2obj(oid, 1));
  std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING_free>> os(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(os.get(), value.data(), static_cast<int>(value.size()));
  std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>> ext(
      X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), critical ? 1 : 0, os.get()));
  // Position -1 appends at the end; nothing is replaced, so calling this twice with one OID leaves
  // two extensions.
  X509_add_ext(x, ext.get(), -1);
}

// Fills in the fields, adds the extensions and signs last, because the signature covers everything
// set before it. The host key signs only the value inside the extension; the certificate itself is
// signed by a P-256 key.
std::vector<std::uint8_t> BuildCert(const Ed25519PrivateKey& host, const CertRecipe& r) {
  std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>> pk(EVP_EC_gen("P-256"));
  // A second key pair for the recipes that need a wrong key, either in the signed message or for
  // the self-signature.
  std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>> other(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, Free<X509_free>> x(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  time_t t = Clock::to_time_t(kNow);
  // Passing &t makes the offset count from kNow; with a null pointer OpenSSL would use the current
  // time.
  X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, r.not_before_s, &t);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), 0, r.not_after_s, &t);
  // This points into the certificate and is not owned here, so the entry added below changes the
  // subject in place. Using the same name as issuer makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), pk.get());

  // With sign_other_spki the host signature is genuine but covers a key that is not in the
  // certificate, so only the binding between the two is broken.
  auto spki = Spki(r.sign_other_spki ? other.get() : pk.get());
  // The signed message is the fixed prefix followed directly by the DER public key, with no length
  // or separator between them.
  std::vector<std::uint8_t> msg(kLibp2pTlsSignaturePrefix.begin(), kLibp2pTlsSignaturePrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  auto value = EncodeSignedKey({host.PublicKey().ToProtobuf(), *host.Sign(msg)});
  std::string oid(kLibp2pTlsExtensionOid);
  if (r.basic_constraints_critical) {
    std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>> bc(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE"));
    X509_add_ext(x.get(), bc.get(), -1);
  }
  if (r.with_extension) AddExt(x.get(), oid.c_str(), r.extension_critical, value);
  // The second copy has the same value as the first, so the repetition alone is what must be
  // refused.
  if (r.extension_twice) AddExt(x.get(), oid.c_str(), false, value);
  if (r.extra_oid) {
    std::uint8_t v[] = {0x05, 0x00};  // an ASN.1 NULL
    AddExt(x.get(), r.extra_oid, r.extra_critical, v);
  }
  // Must stay after every X509_set and AddExt call: a later change would not be covered by the
  // signature. A wrong key here still yields a well-formed certificate.
  X509_sign(x.get(), r.self_sign_with_other_key ? other.get() : pk.get(), EVP_sha256());
  int n = i2d_X509(x.get(), nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

// Each case departs from the default recipe only where its name says, and the first uses it
// unchanged. That one has to pass, or the refusals would prove nothing about the individual rules.
TEST(TlsCert, EachRuleRefusesItsCertificate) {
  auto host = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(host);
  struct Case {
    const char* name;
    CertRecipe recipe;
    bool ok;
  } cases[] = {
      {"well formed", {}, true},
      {"extension marked critical", {.extension_critical = true}, true},
      {"unknown non-critical extension", {.extra_oid = "1.2.3.4.5"}, true},
      {"known critical extension", {.basic_constraints_critical = true}, true},
      {"unknown critical extension", {.extra_oid = "1.2.3.4.5", .extra_critical = true}, false},
      {"expired", {.not_before_s = -7200, .not_after_s = -60}, false},
      {"not yet valid", {.not_before_s = 60, .not_after_s = 7200}, false},
      {"no libp2p extension", {.with_extension = false}, false},
      {"libp2p extension twice", {.extension_twice = true}, false},
      {"host key signed another key", {.sign_other_spki = true}, false},
      {"bad self-signature", {.self_sign_with_other_key = true}, false},
  };
  for (const auto& c : cases) {
    // The host key is shared by all cases, but BuildCert makes a new certificate key every time.
    auto der = BuildCert(*host, c.recipe);
    auto r = VerifyPeerCertificate(der, kNow);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().Message());
    if (r) {
      EXPECT_EQ(r->id, PeerId::FromPublicKey(host->PublicKey())) << c.name;
    }
  }
}

// Checks the strict DER reader for the key and signature pair. In 3006040201020400, 30 06 opens a
// sequence of 6 bytes, 04 02 holds the bytes 01 02, and 04 00 is an empty second field. The
// one-byte long form is needed once the content passes 127 bytes: 3 header bytes, 128 zeros and 3
// more make 134, which is 0x86.
TEST(TlsCert, SignedKeyDer) {
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
  } cases[] = {
      {"short lengths", "3006040201020400", true},
      {"long form length", "30820006040201020400", false},  // 6 fits the short form
      {"one-byte long form", "308186048180" + std::string(256, '0') + "0401ff", true},
      {"indefinite length", "3080040201020400", false},
      {"trailing byte", "300604020102040000", false},
      {"trailing byte in sequence", "300704020102040000", false},
      {"truncated", std::string("3006040201020400").substr(0, 12), false},
      {"wrong tag", "3006020201020400", false},
      {"one field", "30040402010200", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // The truncated case keeps 12 digits, an even number, so it decodes to 6 bytes: the header
    // promises 6 bytes of content and only 4 follow.
    auto der = Hex(c.hex);
    auto r = ParseSignedKey(der);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      // Encoding the parsed value must give back the same bytes, so an accepted input is also the
      // one form the encoder produces.
      EXPECT_EQ(EncodeSignedKey(*r), der) << c.name;
    }
  }
}

}  // namespace
}  // namespace norvane::p2p
