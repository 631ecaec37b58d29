/*
 * Builds and checks the self-signed certificates that prove a libp2p host key during a TLS
 * handshake. TlsIdentity::Make creates a fresh P-256 key, has the host key sign that key's
 * SubjectPublicKeyInfo, and stores the signature with the host's public key in an extension.
 * VerifyPeerCertificate runs the same path backwards: it parses, checks validity and
 * self-signature, finds the extension, then verifies the host signature over the re-encoded key.
 * PeerCertificateCache sits in front of it and skips the work for certificate bytes that already
 * passed. Both directions share SignedMessage and the small DER helpers, so the two sides agree on
 * the exact bytes.
 */
#include "p2p/tls_cert.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <ctime>
#include <memory>
#include <optional>

namespace norvane::p2p {

using utils::Error;
using utils::Fail;
using utils::Result;

namespace {

// Takes the free function as a template argument, so the deleter holds no state and each smart
// pointer stays the size of a raw one.
template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using IntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;

// A SignedKey holds a key protobuf (RSA 8192 is about 1.1 KB) and a
// signature; anything near this size is not one.
constexpr std::size_t kMaxSignedKey = 16 * 1024;
// A certificate of this handshake is a few hundred bytes.
constexpr std::size_t kMaxCertificate = 16 * 1024;

// Reads one DER element of `tag` at in[pos]; returns its contents.
Result<std::span<const std::uint8_t>> ReadElement(std::span<const std::uint8_t> in, std::size_t& pos,
                                                  std::uint8_t tag) {
  // On success pos ends just past the element, so calls can be chained, and the returned span is a
  // view into `in` that must not outlive it. After a failure pos may have moved part of the way.
  if (pos >= in.size() || in[pos] != tag) return Fail("signed key: unexpected element");
  ++pos;
  if (pos >= in.size()) return Fail("signed key: truncated length");
  std::size_t len = in[pos++];
  if (len & 0x80) {
    std::size_t n = len & 0x7f;
    // Indefinite (0) and lengths above 16 bits are not DER of anything this
    // small.
    if (n == 0 || n > 2) return Fail("signed key: bad length");
    // Written as a subtraction because pos never exceeds in.size() here, while pos + n or pos +
    // len could wrap around for other sizes.
    if (in.size() - pos < n) return Fail("signed key: truncated length");
    len = 0;
    // Big-endian: the bytes 82 01 2c give n = 2 and len = 0x012c = 300. By the check below, 81 7f
    // is refused since 127 fits the one-byte form, and 82 00 ff since 255 fits in 81 ff.
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[pos++];
    // DER: the shortest form only.
    if (len < 0x80 || (n == 2 && len < 0x100)) return Fail("signed key: non-minimal length");
  }
  if (in.size() - pos < len) return Fail("signed key: truncated contents");
  auto out = in.subspan(pos, len);
  pos += len;
  return out;
}

// The writing side of ReadElement, choosing the shortest length form: 100 becomes 64, 200 becomes
// 81 c8 and 300 becomes 82 01 2c. Contents must stay below 65536 bytes, as two length bytes are
// the most it writes.
void WriteElement(std::vector<std::uint8_t>& out, std::uint8_t tag, std::span<const std::uint8_t> contents) {
  out.push_back(tag);
  std::size_t len = contents.size();
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else if (len < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
  }
  out.insert(out.end(), contents.begin(), contents.end());
}

// The memory belongs to the BIO, so the text is copied out before the BIO is freed.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

Error SslError(std::string_view what) { return Error::Format("tls certificate: {} failed", what); }

// The DER SubjectPublicKeyInfo of the certificate's key.
Result<std::vector<std::uint8_t>> SpkiOf(EVP_PKEY* pk) {
  // The first call only measures. The second writes and advances the pointer it is given, which is
  // why a separate p is passed instead of the vector's own data pointer.
  int n = i2d_PUBKEY(pk, nullptr);
  if (n <= 0) return Fail(SslError("encoding the public key"));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  if (i2d_PUBKEY(pk, &p) != n) return Fail(SslError("encoding the public key"));
  return out;
}

// Used for both signing and verifying, so the two cannot drift apart. The fixed prefix ties the
// signature to this purpose: one made by the host key over other data does not pass as a
// certificate proof.
std::vector<std::uint8_t> SignedMessage(std::span<const std::uint8_t> spki) {
  std::vector<std::uint8_t> msg(kLibp2pTlsSignaturePrefix.begin(), kLibp2pTlsSignaturePrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  return msg;
}

// Critical extensions we understand well enough to accept: the certificate
// is checked on its own, so these constrain nothing we rely on.
bool KnownCriticalExtension(int nid) {
  // An OID that OpenSSL has no number for arrives as NID_undef and lands in the default branch, so
  // it counts as unknown.
  switch (nid) {
    case NID_basic_constraints:
    case NID_key_usage:
    case NID_ext_key_usage:
    case NID_subject_alt_name:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Two cursors are used: pos walks the outer input and inner walks the sequence contents. For 30 06
// 04 01 aa 04 01 bb, pos must end at 8 and inner at 6; anything left over at either level is an
// error. The result owns copies, so der may go away afterwards.
Result<SignedKey> ParseSignedKey(std::span<const std::uint8_t> der) {
  if (der.size() > kMaxSignedKey) return Fail("signed key: too large");
  std::size_t pos = 0;
  auto seq = ReadElement(der, pos, 0x30);
  if (!seq) return Fail(seq.error());
  if (pos != der.size()) return Fail("signed key: trailing bytes");
  std::size_t inner = 0;
  auto key = ReadElement(*seq, inner, 0x04);
  if (!key) return Fail(key.error());
  auto sig = ReadElement(*seq, inner, 0x04);
  if (!sig) return Fail(sig.error());
  if (inner != seq->size()) return Fail("signed key: trailing bytes in sequence");
  return SignedKey{{key->begin(), key->end()}, {sig->begin(), sig->end()}};
}

// The contents are built first because the sequence header needs their total length.
std::vector<std::uint8_t> EncodeSignedKey(const SignedKey& k) {
  std::vector<std::uint8_t> inner;
  WriteElement(inner, 0x04, k.public_key);
  WriteElement(inner, 0x04, k.signature);
  std::vector<std::uint8_t> out;
  WriteElement(out, 0x30, inner);
  return out;
}

// OPENSSL_cleanse is used because a compiler may drop an ordinary fill of memory that is about to
// be freed.
TlsIdentity::~TlsIdentity() {
  if (!key_pem_.empty()) OPENSSL_cleanse(key_pem_.data(), key_pem_.size());
}

// The steps depend on each other: the certificate key must exist before the host can sign it, the
// extension needs that signature, and the certificate's own signature comes last because it covers
// everything set before it.
Result<TlsIdentity> TlsIdentity::Make(const Ed25519PrivateKey& host, std::chrono::system_clock::time_point now) {
  PkeyPtr pk(EVP_EC_gen("P-256"));
  if (!pk) return Fail(SslError("generating the certificate key"));
  X509Ptr x(X509_new());
  // Version numbers count from zero, so 2 means X.509 v3, the first version that allows
  // extensions.
  if (!x || X509_set_version(x.get(), 2) != 1) return Fail(SslError("creating the certificate"));

  std::array<std::uint8_t, 8> rnd{};
  if (auto r = RandomBytes(rnd); !r) return Fail(r.error());
  rnd[0] &= 0x7f;  // a positive serial
  BnPtr bn(BN_bin2bn(rnd.data(), static_cast<int>(rnd.size()), nullptr));
  IntPtr serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial || X509_set_serialNumber(x.get(), serial.get()) != 1) return Fail(SslError("setting the serial"));

  time_t t = std::chrono::system_clock::to_time_t(now);
  // The arguments are days, then seconds, relative to t: one hour back for the start and 36500
  // days ahead for the end.
  if (!X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, -3600, &t) ||
      !X509_time_adj_ex(X509_getm_notAfter(x.get()), 100 * 365, 0, &t))
    return Fail(SslError("setting the validity"));

  // Subject and issuer are the same and say nothing: the peer is known by
  // the extension alone.
  X509_NAME* name = X509_get_subject_name(x.get());
  // The subject repeats the serial as 16 hex digits, two per byte. `name` points into the
  // certificate, so adding the entry changes the subject in place, and it must be filled before it
  // is copied to the issuer.
  std::string sn = fmt::format("{:02x}", fmt::join(rnd, ""));
  if (X509_NAME_add_entry_by_txt(name, "serialNumber", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(sn.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1 || X509_set_pubkey(x.get(), pk.get()) != 1)
    return Fail(SslError("setting the names"));

  auto spki = SpkiOf(pk.get());
  if (!spki) return Fail(spki.error());
  // This signature binds the two keys: the host key vouches for this certificate key only, so the
  // extension is of no use in a certificate made on another key.
  auto sig = host.Sign(SignedMessage(*spki));
  if (!sig) return Fail(Error::Wrap(sig.error(), "tls certificate"));
  auto value = EncodeSignedKey({host.PublicKey().ToProtobuf(), std::move(*sig)});

  // The 1 accepts only the dotted numeric form. The string copy supplies the terminating zero that
  // a string_view does not promise.
  ObjPtr oid(OBJ_txt2obj(std::string(kLibp2pTlsExtensionOid).c_str(), 1));
  OctetPtr os(ASN1_OCTET_STRING_new());
  if (!oid || !os || ASN1_OCTET_STRING_set(os.get(), value.data(), static_cast<int>(value.size())) != 1)
    return Fail(SslError("encoding the extension"));
  // The 0 marks the extension as not critical, so a general X.509 check that does not know it need
  // not reject the certificate.
  ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, os.get()));
  // X509_add_ext stores a duplicate, so ext still owns and frees the original.
  if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) return Fail(SslError("adding the extension"));
  if (X509_sign(x.get(), pk.get(), EVP_sha256()) <= 0) return Fail(SslError("signing"));

  TlsIdentity id;
  int n = i2d_X509(x.get(), nullptr);
  if (n <= 0) return Fail(SslError("encoding"));
  id.cert_der_.resize(static_cast<std::size_t>(n));
  unsigned char* p = id.cert_der_.data();
  i2d_X509(x.get(), &p);

  BioPtr cb(BIO_new(BIO_s_mem()));
  // The private key is written through OpenSSL's secure-memory BIO, while the public certificate
  // needs only an ordinary one.
  BioPtr kb(BIO_new(BIO_s_secmem()));
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), pk.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail(SslError("encoding PEM"));
  id.cert_pem_ = BioText(cb.get());
  id.key_pem_ = BioText(kb.get());
  return id;
}

Result<VerifiedPeer> VerifyPeerCertificates(std::span<const std::span<const std::uint8_t>> chain,
                                            std::chrono::system_clock::time_point now) {
  // No chain is built: trust comes from the extension, so extra certificates would have no
  // meaning. An empty chain is refused here too, which makes chain[0] valid below.
  if (chain.size() != 1)
    return Fail(Error::Format("peer certificate: expected exactly one certificate, got {}", chain.size()));
  return VerifyPeerCertificate(chain[0], now);
}

Result<VerifiedPeer> VerifyPeerCertificate(std::span<const std::uint8_t> der,
                                           std::chrono::system_clock::time_point now) {
  if (der.empty() || der.size() > kMaxCertificate) return Fail("peer certificate: bad size");
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return Fail("peer certificate: not a certificate");
  // d2i_X509 leaves p just past what it parsed, so any other position than the end means extra
  // bytes followed the certificate.
  if (p != der.data() + der.size()) return Fail("peer certificate: trailing bytes");

  time_t t = std::chrono::system_clock::to_time_t(now);
  // X509_cmp_time returns 0 for an error, -1 when the certificate time is earlier than or equal to
  // t, and 1 when it is later. A certificate is therefore valid at exactly notBefore and already
  // expired at exactly notAfter.
  int nb = X509_cmp_time(X509_get0_notBefore(x.get()), &t);
  int na = X509_cmp_time(X509_get0_notAfter(x.get()), &t);
  if (nb == 0 || na == 0) return Fail("peer certificate: bad validity times");
  if (nb > 0) return Fail("peer certificate: not yet valid");
  if (na < 0) return Fail("peer certificate: expired");

  EVP_PKEY* cert_key = X509_get0_pubkey(x.get());
  if (!cert_key) return Fail("peer certificate: unusable public key");
  // Shows that the holder of the certificate key signed these contents. It says nothing yet about
  // the host key, which is checked at the end.
  if (X509_verify(x.get(), cert_key) != 1) return Fail("peer certificate: bad self-signature");

  const ASN1_BIT_STRING* iuid = nullptr;
  const ASN1_BIT_STRING* suid = nullptr;
  X509_get0_uids(x.get(), &iuid, &suid);
  if (iuid || suid) return Fail("peer certificate: deprecated unique identifiers");

  ObjPtr oid(OBJ_txt2obj(std::string(kLibp2pTlsExtensionOid).c_str(), 1));
  if (!oid) return Fail(SslError("object identifier"));
  std::optional<SignedKey> signed_key;
  int count = X509_get_ext_count(x.get());
  // The loop does not stop at the first match, because it must also catch a second libp2p
  // extension and unknown critical ones further on.
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(x.get(), i);
    const ASN1_OBJECT* obj = X509_EXTENSION_get_object(ext);
    // Compared before the critical check, so the libp2p extension is accepted whether or not the
    // peer marked it critical.
    if (OBJ_cmp(obj, oid.get()) == 0) {
      if (signed_key) return Fail("peer certificate: libp2p extension present twice");
      const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
      auto sk = ParseSignedKey({ASN1_STRING_get0_data(data), static_cast<std::size_t>(ASN1_STRING_length(data))});
      if (!sk) return Fail(Error::Wrap(sk.error(), "peer certificate"));
      signed_key = std::move(*sk);
      continue;
    }
    if (X509_EXTENSION_get_critical(ext) && !KnownCriticalExtension(OBJ_obj2nid(obj))) {
      std::array<char, 128> text{};
      OBJ_obj2txt(text.data(), static_cast<int>(text.size()), obj, 1);
      return Fail(Error::Format("peer certificate: unknown critical extension {}", text.data()));
    }
  }
  if (!signed_key) return Fail("peer certificate: no libp2p public key extension");

  auto key = PublicKey::FromProtobuf(signed_key->public_key);
  if (!key) return Fail(Error::Wrap(key.error(), "peer certificate"));
  // The certificate's own SubjectPublicKeyInfo, re-encoded from its parsed
  // form: i2d_PUBKEY would go through OpenSSL's provider encoders, which
  // costs more than the signature checks of the whole handshake.
  X509_PUBKEY* xpk = X509_get_X509_PUBKEY(x.get());
  int spki_len = xpk ? i2d_X509_PUBKEY(xpk, nullptr) : -1;
  if (spki_len <= 0) return Fail(SslError("encoding the public key"));
  std::vector<std::uint8_t> spki(static_cast<std::size_t>(spki_len));
  unsigned char* sp = spki.data();
  if (i2d_X509_PUBKEY(xpk, &sp) != spki_len) return Fail(SslError("encoding the public key"));
  // Verify has two ways to fail: an error when the check could not be carried out, and false when
  // the signature simply does not match. Both must refuse the peer.
  auto ok = key->Verify(SignedMessage(spki), signed_key->signature);
  if (!ok) return Fail(Error::Wrap(ok.error(), "peer certificate"));
  if (!*ok) return Fail("peer certificate: host key signature does not match");
  std::tm nb_tm{}, na_tm{};
  if (ASN1_TIME_to_tm(X509_get0_notBefore(x.get()), &nb_tm) != 1 ||
      ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &na_tm) != 1)
    return Fail("peer certificate: bad validity times");
  // Braced initializers run left to right, so the id is derived before key is moved from. timegm
  // reads the fields as UTC, which is what certificate times use.
  return VerifiedPeer{PeerId::FromPublicKey(*key), std::move(*key), std::chrono::sys_seconds(std::chrono::seconds(timegm(&nb_tm))),
                      std::chrono::sys_seconds(std::chrono::seconds(timegm(&na_tm)))};
}

Result<VerifiedPeer> PeerCertificateCache::Verify(std::span<const std::span<const std::uint8_t>> chain,
                                                  std::chrono::system_clock::time_point now) {
  // Leaves the wrong-count error to VerifyPeerCertificates and keeps chain[0] below from being
  // read on an empty chain.
  if (chain.size() != 1) return VerifyPeerCertificates(chain, now);
  std::string der(reinterpret_cast<const char*>(chain[0].data()), chain[0].size());
  {
    // The lock covers only the lookup. The slow verification runs without it, so one new peer does
    // not hold up the others.
    std::lock_guard lk(mu_);
    if (auto it = known_.find(der); it != known_.end()) {
      // The same answers X509_cmp_time gives on a first check.
      auto t = std::chrono::floor<std::chrono::seconds>(now);
      // With not_after at 12:00:00, a now of 12:00:00.4 floors to 12:00:00 and counts as expired.
      // An expired entry stays in the map until it is evicted.
      if (it->second.not_before > t) return Fail("peer certificate: not yet valid");
      if (it->second.not_after <= t) return Fail("peer certificate: expired");
      return it->second;
    }
  }
  auto r = VerifyPeerCertificate(chain[0], now);
  // Capacity 0 turns remembering off. It must return here, since the eviction loop would otherwise
  // pop from an empty queue.
  if (!r || capacity_ == 0) return r;
  std::lock_guard lk(mu_);
  // Another thread may have verified and stored the same certificate while the lock was free. A
  // second push would put a duplicate in order_, which must list each key of known_ exactly once.
  if (known_.contains(der)) return r;
  // Evicts in order of insertion, and a hit does not renew an entry: with capacity 2 holding A
  // then B, adding C drops A even if A was used last.
  while (known_.size() >= capacity_) {
    known_.erase(order_.front());
    order_.pop_front();
  }
  // The queue takes its copy first, because the next line moves der into the map.
  order_.push_back(der);
  known_.emplace(std::move(der), *r);
  return r;
}

std::size_t PeerCertificateCache::Size() const {
  std::lock_guard lk(mu_);
  return known_.size();
}

}  // namespace norvane::p2p
