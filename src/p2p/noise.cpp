/*
 * Runs the Noise XX handshake and then carries a byte stream as encrypted frames. RunHandshake
 * alternates WriteMessage and ReadMessage over the raw stream until three messages have passed,
 * and Finish turns the final chaining key into one cipher per direction for a NoiseStream. During
 * the handshake a running hash h and chaining key ck tie every step to those before it, so both
 * sides must mix the same bytes in the same order or the next decryption fails. Two process-wide
 * caches, each behind its own mutex, save signing our static key and verifying a remote's again.
 */
#include "p2p/noise.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "p2p/protobuf.hpp"
#include "p2p/stream_util.hpp"

namespace norvane::p2p {

namespace asio = boost::asio;
using utils::Error;
using utils::Fail;
using utils::Result;

namespace {

// Seeds both h and ck in Create. A remote that starts from a different string derives different
// keys, and the first encrypted field fails to authenticate.
constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// Put before the static key when signing and when verifying, so a signature made for another
// purpose does not pass as one over a Noise key.
constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";
constexpr std::size_t kDhLen = 32;
constexpr std::size_t kHashLen = 32;

using Bytes32 = std::array<std::uint8_t, 32>;

// The static's initialisation is thread-safe, and the fetched cipher is kept for the life of the
// process, so contexts on different threads can share it.
const EVP_CIPHER* ChaChaPoly() {
  // Fetched once: implicit fetches on every init are measurably slow.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// Hashes a followed by b as one message. MixHash relies on this to compute SHA-256(h || data)
// without building a joined buffer; an empty b leaves just the hash of a.
Bytes32 Sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  Bytes32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Bytes32 HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Bytes32 out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// HKDF as the Noise framework defines it (two outputs).
std::pair<Bytes32, Bytes32> Hkdf2(const Bytes32& ck, std::span<const std::uint8_t> ikm) {
  // ck is the HMAC key and ikm the message, giving an intermediate key. The first output is
  // HMAC(temp, 0x01) and the second HMAC(temp, o1 || 0x02), hence the 33-byte buffer. ikm may be
  // empty, as it is when Finish splits the last chaining key.
  Bytes32 temp = HmacSha256(ck, ikm);
  std::uint8_t one = 1;
  Bytes32 o1 = HmacSha256(temp, {&one, 1});
  std::array<std::uint8_t, 33> in2{};
  std::memcpy(in2.data(), o1.data(), 32);
  in2[32] = 2;
  Bytes32 o2 = HmacSha256(temp, in2);
  OPENSSL_cleanse(temp.data(), temp.size());
  return {o1, o2};
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A key pair with its raw public half read out once, because that half is sent, hashed and signed
// as plain bytes. The private half stays inside the OpenSSL object, which makes the struct movable
// but not copyable; ShareKey makes a second holder.
struct X25519Key {
  PkeyPtr pkey;
  Bytes32 pub{};
};

// Builds the key from the 32 given bytes, or generates one when fixed is unset. Both paths meet at
// the null check below, so a failed import and a failed generation give the same error.
Result<X25519Key> MakeX25519(const std::optional<Bytes32>& fixed) {
  X25519Key k;
  if (fixed) {
    k.pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, fixed->data(), fixed->size()));
  } else {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    // Stays null unless generation succeeds, so k.pkey takes ownership of a finished key or of
    // nothing.
    EVP_PKEY* p = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &p) == 1) k.pkey.reset(p);
    EVP_PKEY_CTX_free(ctx);
  }
  if (!k.pkey) return Fail("noise: cannot create an X25519 key");
  std::size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(k.pkey.get(), k.pub.data(), &len) != 1 || len != 32)
    return Fail("noise: cannot read an X25519 public key");
  return k;
}

// Either side gets the same 32 bytes from its own private key and the other's public key. That is
// why Write computes Dh(s, re) where the remote's Read computes Dh(e, rs).
Result<Bytes32> Dh(const X25519Key& priv, const Bytes32& remote_pub) {
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote_pub.data(), remote_pub.size()));
  if (!peer) return Fail("noise: invalid remote X25519 key");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv.pkey.get(), nullptr);
  Bytes32 out{};
  std::size_t len = out.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  // OpenSSL refuses an all-zero shared secret (a low-order remote point).
  if (!ok) return Fail("noise: X25519 key agreement failed");
  return out;
}

// Both holders point at one reference-counted OpenSSL key. The count is raised before the second
// PkeyPtr takes the pointer; without that, the two deleters would free the key twice.
X25519Key ShareKey(const X25519Key& k) {
  X25519Key c;
  if (k.pkey && EVP_PKEY_up_ref(k.pkey.get()) == 1) c.pkey.reset(k.pkey.get());
  c.pub = k.pub;
  return c;
}

// The static Noise key and the identity's signature over it, made once per
// identity and process and never stored: the signature authenticates the key
// in every handshake, so a fresh key per handshake would only cost a key
// generation and a signature each time.
struct StaticKey {
  X25519Key s;
  std::vector<std::uint8_t> sig;
};

// Gives the exact bytes that are signed and verified: the 24-byte prefix and the 32-byte key, 56
// bytes in all. MakePayload, ProcessStaticKey and CheckPayload all use it, so the two sides of the
// signature cannot drift apart.
std::vector<std::uint8_t> StaticKeySigned(const Bytes32& pub) {
  std::vector<std::uint8_t> signed_data(kSignaturePrefix.size() + pub.size());
  std::memcpy(signed_data.data(), kSignaturePrefix.data(), kSignaturePrefix.size());
  std::memcpy(signed_data.data() + kSignaturePrefix.size(), pub.data(), pub.size());
  return signed_data;
}

// Looks the identity up by its encoded public key, and generates and signs a static key on a miss.
// A failure is not cached, so the next call tries again.
Result<std::shared_ptr<const StaticKey>> ProcessStaticKey(const Ed25519PrivateKey& identity) {
  static std::mutex mu;
  static std::map<std::vector<std::uint8_t>, std::shared_ptr<const StaticKey>> keys;
  constexpr std::size_t kMaxIdentities = 8;
  auto id = identity.PublicKey().ToProtobuf();
  // Held through key generation and signing as well as the lookup, so two threads asking for a new
  // identity at once end up with one shared key instead of two.
  std::lock_guard lk(mu);
  if (auto it = keys.find(id); it != keys.end()) return it->second;
  auto sk = MakeX25519(std::nullopt);
  if (!sk) return Fail(sk.error());
  auto sig = identity.Sign(StaticKeySigned(sk->pub));
  if (!sig) return Fail(sig.error());
  auto k = std::make_shared<const StaticKey>(StaticKey{std::move(*sk), std::move(*sig)});
  // A ninth distinct identity empties the map and is then stored alone. Handshakes already begun
  // are unaffected, since they hold their own references and copies; a dropped identity gets a new
  // static key next time.
  if (keys.size() >= kMaxIdentities) keys.clear();
  keys.emplace(std::move(id), k);
  return k;
}

// Remote static keys whose signatures were already checked, so a peer that
// connects again costs no signature verification (the check depends on
// nothing but these bytes). Bounded; forgotten wholesale when full.
class KnownStaticKeys {
 public:
  static bool Contains(const std::string& k) {
    std::lock_guard lk(mu_);
    return set_.contains(k);
  }
  static void Add(std::string k) {
    std::lock_guard lk(mu_);
    // With 1024 entries present, the next Add leaves a set of one. Losing entries costs just
    // repeated verifications.
    if (set_.size() >= kMax) set_.clear();
    set_.insert(std::move(k));
  }

 private:
  static constexpr std::size_t kMax = 1024;
  static inline std::mutex mu_;
  static inline std::unordered_set<std::string> set_;
};

}  // namespace

// ---------------------------------------------------------------------------
// NoiseCipher

struct NoiseCipher::Ctx {
  // Owned by this struct, so a throw in Clone after the context is allocated still frees it.
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

// These are defined here, not in the header, because destroying or moving a unique_ptr<Ctx> needs
// the complete type.
NoiseCipher::NoiseCipher() = default;
NoiseCipher::~NoiseCipher() = default;
NoiseCipher::NoiseCipher(NoiseCipher&&) noexcept = default;
NoiseCipher& NoiseCipher::operator=(NoiseCipher&&) noexcept = default;

// Prepares one context for each direction, since a handshake cipher both encrypts and decrypts.
// They share a single nonce counter. Setting a key restarts it at 0, so one key must not be set
// twice for the same direction of traffic.
void NoiseCipher::SetKey(std::span<const std::uint8_t, 32> key) {
  enc_ = std::make_unique<Ctx>();
  dec_ = std::make_unique<Ctx>();
  enc_->ctx = EVP_CIPHER_CTX_new();
  dec_->ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc_->ctx, ChaChaPoly(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec_->ctx, ChaChaPoly(), nullptr, key.data(), nullptr);
  has_key_ = true;
  nonce_ = 0;
}

// The raw key is not kept after SetKey, so the copy duplicates the OpenSSL contexts that hold it.
// Original and copy then continue from the same nonce independently: encrypting different data
// with both would use one key and nonce twice.
NoiseCipher NoiseCipher::Clone() const {
  auto dup = [](const std::unique_ptr<Ctx>& from) -> std::unique_ptr<Ctx> {
    if (!from) return nullptr;
    auto to = std::make_unique<Ctx>();
    to->ctx = EVP_CIPHER_CTX_new();
    // Clone returns no Result, so a failure is thrown instead. It must not yield a cipher that
    // claims a key but has no usable context.
    if (!to->ctx || EVP_CIPHER_CTX_copy(to->ctx, from->ctx) != 1) throw std::bad_alloc();
    return to;
  };
  NoiseCipher c;
  c.enc_ = dup(enc_);
  c.dec_ = dup(dec_);
  c.has_key_ = has_key_;
  c.nonce_ = nonce_;
  return c;
}

namespace {
// Lays out the 12-byte nonce as four zero bytes and then the counter, lowest byte first. For n =
// 258 (0x0102), out[4] is 2, out[5] is 1 and the rest are 0.
void NonceBytes(std::uint64_t n, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}
}  // namespace

// Writes the ciphertext and then the 16-byte tag: 5 bytes of plaintext fill out[0..4] and the tag
// goes to out[5..20]. The nonce moves on only after the tag has been written.
Result<void> NoiseCipher::Encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                  std::uint8_t* out) {
  if (!has_key_) return Fail("noise: cipher has no key");
  // The largest counter value is never used for a message, so ++nonce_ cannot wrap to 0 and repeat
  // a nonce.
  if (nonce_ == UINT64_MAX) return Fail("noise: nonces exhausted");
  std::uint8_t iv[12];
  NonceBytes(nonce_, iv);
  EVP_CIPHER_CTX* c = enc_->ctx;
  int len = 0;
  // Null cipher and key arguments keep those set by SetKey and change just the nonce, which avoids
  // setting up the key for each message.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1) return Fail("noise: encrypt init failed");
  // A null output pointer tells OpenSSL that these bytes are associated data: covered by the tag
  // but not encrypted or output.
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return Fail("noise: encrypt failed");
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return Fail("noise: encrypt failed");
  if (EVP_EncryptFinal_ex(c, out + plaintext.size(), &len) != 1) return Fail("noise: encrypt failed");
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kNoiseTagSize, out + plaintext.size()) != 1)
    return Fail("noise: encrypt failed");
  ++nonce_;
  return utils::Ok();
}

// Mirrors Encrypt and must be called in the order the messages were encrypted, because the nonce
// is counted locally and not sent. A lost, repeated or reordered message therefore fails
// authentication.
Result<void> NoiseCipher::Decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                  std::uint8_t* out) {
  if (!has_key_) return Fail("noise: cipher has no key");
  if (ciphertext.size() < kNoiseTagSize) return Fail("noise: message shorter than its tag");
  if (nonce_ == UINT64_MAX) return Fail("noise: nonces exhausted");
  std::uint8_t iv[12];
  NonceBytes(nonce_, iv);
  std::size_t n = ciphertext.size() - kNoiseTagSize;
  std::uint8_t tag[kNoiseTagSize];
  // Copied because the ciphertext is const while OpenSSL's control call takes a non-const pointer.
  std::memcpy(tag, ciphertext.data() + n, kNoiseTagSize);
  EVP_CIPHER_CTX* c = dec_->ctx;
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1) return Fail("noise: decrypt init failed");
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return Fail("noise: decrypt failed");
  if (n > 0 && EVP_DecryptUpdate(c, out, &len, ciphertext.data(), static_cast<int>(n)) != 1)
    return Fail("noise: decrypt failed");
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kNoiseTagSize, tag) != 1) return Fail("noise: decrypt failed");
  // The tag is checked here, after the plaintext has already been written to out. On failure the
  // caller must not use those bytes; in place, they have also replaced the ciphertext.
  if (EVP_DecryptFinal_ex(c, out + n, &len) != 1) return Fail("noise: message authentication failed");
  ++nonce_;
  return utils::Ok();
}

// ---------------------------------------------------------------------------
// Handshake payload

std::vector<std::uint8_t> NoiseHandshakePayload::Encode() const {
  pb::Writer w;
  w.Bytes(1, identity_key);
  w.Bytes(2, identity_sig);
  if (!stream_muxers.empty()) {
    pb::Writer ext;
    for (const auto& m : stream_muxers) ext.String(2, m);
    w.Message(4, ext.Data());
  }
  return w.Take();
}

// Unknown fields and those of another wire type are skipped, so newer senders can still be read.
// If field 1 or 2 repeats, the last one wins. Missing fields are not an error here; CheckPayload
// refuses an empty key or signature.
Result<NoiseHandshakePayload> NoiseHandshakePayload::Decode(std::span<const std::uint8_t> in) {
  NoiseHandshakePayload p;
  pb::Reader r(in);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(Error::Wrap(f.error(), "noise payload"));
    if (f->type != pb::WireType::kLengthDelimited) continue;
    if (f->number == 1) {
      p.identity_key.assign(f->bytes.begin(), f->bytes.end());
    } else if (f->number == 2) {
      p.identity_sig.assign(f->bytes.begin(), f->bytes.end());
    } else if (f->number == 4) {
      pb::Reader ext(f->bytes);
      while (!ext.Done()) {
        auto e = ext.Next();
        if (!e) return Fail(Error::Wrap(e.error(), "noise payload extensions"));
        // At most 16 names are kept, counted across repeated field 4 entries. Further ones are
        // parsed and dropped without failing the payload.
        if (e->number == 2 && e->type == pb::WireType::kLengthDelimited && p.stream_muxers.size() < 16)
          p.stream_muxers.emplace_back(e->AsString());
      }
    }
  }
  return p;
}

// ---------------------------------------------------------------------------
// Handshake state machine

struct NoiseHandshake::State {
  Ed25519PrivateKey identity;
  Options opts;
  // SymmetricState
  Bytes32 ck{};
  // The hash of everything exchanged so far. It is the associated data of each encrypted handshake
  // field, so a change to an earlier message makes later fields fail.
  Bytes32 h{};
  NoiseCipher cipher;
  // HandshakeState
  X25519Key s;
  // The identity's signature over s, when made ahead.
  std::vector<std::uint8_t> s_sig;
  X25519Key e;
  Bytes32 re{};
  Bytes32 rs{};
  int step = 0;  // messages processed so far (0..3)
  // Also set by Finish, so it means that this handshake can no longer be used, not just that
  // something went wrong.
  bool failed = false;
  PublicKey remote_key;
  PeerId remote_peer;
  // Our encoded payload (identity key, signature over s): it depends only on
  // keys fixed at Create, so it is made there, once, and clones share it.
  std::vector<std::uint8_t> payload;

  explicit State(Ed25519PrivateKey id) : identity(std::move(id)) {}

  void MixHash(std::span<const std::uint8_t> data) { h = Sha256(h, data); }

  // Folds a shared secret into ck and rekeys the cipher, which restarts its nonce at 0. So in
  // message 2 the static key and the payload each use nonce 0 under different keys, while the
  // static key in message 3 uses nonce 1 under the key left by es.
  void MixKey(const Bytes32& ikm) {
    auto [ck2, k] = Hkdf2(ck, ikm);
    ck = ck2;
    cipher.SetKey(k);
    OPENSSL_cleanse(k.data(), k.size());
  }

  // Appends to out and hashes just the appended part. Before the first MixKey there is no key, so
  // the bytes go out in clear but are still hashed.
  Result<void> EncryptAndHash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
    std::size_t off = out.size();
    if (!cipher.HasKey()) {
      out.insert(out.end(), plaintext.begin(), plaintext.end());
    } else {
      out.resize(off + plaintext.size() + kNoiseTagSize);
      if (auto r = cipher.Encrypt(h, plaintext, out.data() + off); !r) return r;
    }
    // Comes after the encryption, which needs the old h as associated data, and covers the
    // ciphertext, the form both sides see.
    MixHash(std::span(out).subspan(off));
    return utils::Ok();
  }

  // The counterpart of EncryptAndHash. If decryption fails, it returns before h is changed.
  Result<std::vector<std::uint8_t>> DecryptAndHash(std::span<const std::uint8_t> ciphertext) {
    std::vector<std::uint8_t> plain;
    if (!cipher.HasKey()) {
      plain.assign(ciphertext.begin(), ciphertext.end());
    } else {
      if (ciphertext.size() < kNoiseTagSize) return Fail("noise: handshake message too short");
      plain.resize(ciphertext.size() - kNoiseTagSize);
      if (auto r = cipher.Decrypt(h, ciphertext, plain.data()); !r) return Fail(r.error());
    }
    MixHash(ciphertext);
    return plain;
  }

  Result<std::vector<std::uint8_t>> MakePayload() {
    NoiseHandshakePayload p;
    // Empty when the static key was supplied in the options, since just ProcessStaticKey signs
    // ahead.
    if (s_sig.empty()) {
      auto sig = identity.Sign(StaticKeySigned(s.pub));
      if (!sig) return Fail(sig.error());
      p.identity_sig = std::move(*sig);
    } else {
      p.identity_sig = s_sig;
    }
    p.identity_key = identity.PublicKey().ToProtobuf();
    p.stream_muxers = opts.stream_muxers;
    return p.Encode();
  }

  // Ties the Noise static key rs to a libp2p identity. It must run after rs is read and the
  // payload decrypted: that decryption uses a key mixed from Dh(e, rs), which shows the remote
  // holds the private half of rs. The signature then shows that the identity vouches for rs.
  Result<void> CheckPayload(std::span<const std::uint8_t> plain) {
    auto p = NoiseHandshakePayload::Decode(plain);
    if (!p) return Fail(p.error());
    if (p->identity_key.empty() || p->identity_sig.empty())
      return Fail("noise: remote handshake payload lacks its identity key or signature");
    auto key = PublicKey::FromProtobuf(p->identity_key);
    if (!key) return Fail(Error::Wrap(key.error(), "noise: remote identity key"));
    std::string seen;
    seen.reserve(p->identity_key.size() + rs.size() + p->identity_sig.size() + 8);
    for (auto part : {std::span<const std::uint8_t>(p->identity_key), std::span<const std::uint8_t>(rs),
                      std::span<const std::uint8_t>(p->identity_sig)}) {
      // Length-prefixed, so no two different triples give the same string.
      auto n = static_cast<std::uint16_t>(std::min<std::size_t>(part.size(), 0xffff));
      // The cap is not reached: the parts come out of one handshake message of at most 65535
      // bytes, so each is shorter than that. A part of 36 bytes gets the prefix 00 24.
      seen.push_back(static_cast<char>(n >> 8));
      seen.push_back(static_cast<char>(n & 0xff));
      seen.append(reinterpret_cast<const char*>(part.data()), part.size());
    }
    if (!KnownStaticKeys::Contains(seen)) {
      auto ok = key->Verify(StaticKeySigned(rs), p->identity_sig);
      if (!ok) return Fail(Error::Wrap(ok.error(), "noise: remote identity key"));
      if (!*ok) return Fail("noise: remote signature over its static key is invalid");
      // Added after a successful verification and at no other point, so a hit can stand in for
      // one.
      KnownStaticKeys::Add(std::move(seen));
    }
    PeerId id = PeerId::FromPublicKey(*key);
    // Outside the cache branch on purpose: a remote with a known signature may still not be the
    // one this caller expects.
    if (opts.expected_remote && *opts.expected_remote != id)
      return Fail(Error::Kinded("PeerIdMismatch", fmt::format("noise: remote peer is {}, expected {}", id.ToString(),
                                                               opts.expected_remote->ToString())));
    remote_key = std::move(*key);
    remote_peer = std::move(id);
    return utils::Ok();
  }

  // Builds the message for the current step. The order of Dh, MixKey and EncryptAndHash calls is
  // the protocol itself and must match Read for the same step.
  Result<std::vector<std::uint8_t>> Write() {
    std::vector<std::uint8_t> out;
    if (step == 0) {  // -> e
      out.insert(out.end(), e.pub.begin(), e.pub.end());
      MixHash(e.pub);
      // Adds no bytes, but still replaces h with SHA-256(h). Read does the same through
      // DecryptAndHash, so dropping it on one side would break message 2.
      if (auto r = EncryptAndHash({}, out); !r) return Fail(r.error());
    } else if (step == 1) {  // <- e, ee, s, es
      out.insert(out.end(), e.pub.begin(), e.pub.end());
      MixHash(e.pub);
      auto ee = Dh(e, re);
      if (!ee) return Fail(ee.error());
      MixKey(*ee);
      if (auto r = EncryptAndHash(s.pub, out); !r) return Fail(r.error());
      auto es = Dh(s, re);
      if (!es) return Fail(es.error());
      MixKey(*es);
      if (auto r = EncryptAndHash(payload, out); !r) return Fail(r.error());
    } else {  // -> s, se
      // Still encrypted under the key from message 2. The se secret is mixed in afterwards,
      // because the remote needs this static key to compute it.
      if (auto r = EncryptAndHash(s.pub, out); !r) return Fail(r.error());
      auto se = Dh(s, re);
      if (!se) return Fail(se.error());
      MixKey(*se);
      if (auto r = EncryptAndHash(payload, out); !r) return Fail(r.error());
    }
    // Keeps the length within the 2-byte frame header, whose largest value is 65535.
    if (out.size() > kNoiseMaxMessage) return Fail("noise: handshake message too large");
    ++step;
    return out;
  }

  // Takes one whole message without its length header. Fields of the state are overwritten along
  // the way, so after an error it cannot be retried; ReadMessage marks the handshake failed.
  Result<void> Read(std::span<const std::uint8_t> msg) {
    if (msg.size() > kNoiseMaxMessage) return Fail("noise: handshake message too large");
    if (step == 0) {  // -> e
      if (msg.size() < kDhLen) return Fail("noise: first handshake message too short");
      std::memcpy(re.data(), msg.data(), kDhLen);
      MixHash(re);
      // The first message carries no libp2p payload; anything there is
      // unauthenticated and ignored (but hashed, as the framework says).
      auto p = DecryptAndHash(msg.subspan(kDhLen));
      if (!p) return Fail(p.error());
    } else if (step == 1) {  // <- e, ee, s, es
      // Two keys and two tags make 32 + 32 + 16 + 16 = 96 bytes, the size with an empty payload.
      // Bytes 0..31 are the ephemeral key, 32..79 the encrypted static key, and the payload starts
      // at 80. This check is what makes the fixed offsets below valid.
      if (msg.size() < kDhLen + kDhLen + kNoiseTagSize + kNoiseTagSize)
        return Fail("noise: second handshake message too short");
      std::memcpy(re.data(), msg.data(), kDhLen);
      MixHash(re);
      auto ee = Dh(e, re);
      if (!ee) return Fail(ee.error());
      MixKey(*ee);
      auto rs_plain = DecryptAndHash(msg.subspan(kDhLen, kDhLen + kNoiseTagSize));
      if (!rs_plain) return Fail(rs_plain.error());
      std::memcpy(rs.data(), rs_plain->data(), kDhLen);
      auto es = Dh(e, rs);
      if (!es) return Fail(es.error());
      MixKey(*es);
      auto payload = DecryptAndHash(msg.subspan(kDhLen + kDhLen + kNoiseTagSize));
      if (!payload) return Fail(payload.error());
      if (auto r = CheckPayload(*payload); !r) return r;
    } else {  // -> s, se
      // There is no ephemeral key this time, so the least is 32 + 16 + 16 = 64 bytes: 0..47 hold
      // the encrypted static key and the payload starts at 48.
      if (msg.size() < kDhLen + kNoiseTagSize + kNoiseTagSize) return Fail("noise: third handshake message too short");
      auto rs_plain = DecryptAndHash(msg.first(kDhLen + kNoiseTagSize));
      if (!rs_plain) return Fail(rs_plain.error());
      std::memcpy(rs.data(), rs_plain->data(), kDhLen);
      auto se = Dh(e, rs);
      if (!se) return Fail(se.error());
      MixKey(*se);
      auto payload = DecryptAndHash(msg.subspan(kDhLen + kNoiseTagSize));
      if (!payload) return Fail(payload.error());
      if (auto r = CheckPayload(*payload); !r) return r;
    }
    ++step;
    return utils::Ok();
  }
};

NoiseHandshake::NoiseHandshake() = default;
NoiseHandshake::~NoiseHandshake() = default;
NoiseHandshake::NoiseHandshake(NoiseHandshake&&) noexcept = default;
NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&&) noexcept = default;

// Brings the state to the point before message 1. Any failure to make or sign a key is reported
// here, before anything is sent.
Result<NoiseHandshake> NoiseHandshake::Create(const Ed25519PrivateKey& identity, Options opts) {
  NoiseHandshake hs;
  hs.st_ = std::make_unique<State>(identity);
  auto& st = *hs.st_;
  // Every key this side uses, and the signed payload, are made here: writing
  // a message then only does the key agreements that need the remote's keys.
  // (Clones of a prepared handshake share all of it.)
  if (opts.static_private) {
    auto sk = MakeX25519(opts.static_private);
    if (!sk) return Fail(sk.error());
    st.s = std::move(*sk);
  } else {
    auto sk = ProcessStaticKey(identity);
    if (!sk) return Fail(sk.error());
    st.s = ShareKey((*sk)->s);
    st.s_sig = (*sk)->sig;
  }
  auto ek = MakeX25519(opts.ephemeral_private);
  if (!ek) return Fail(ek.error());
  st.e = std::move(*ek);
  // Moved after the fixed keys have been read from opts, and before MakePayload, which takes the
  // muxer list from st.opts.
  st.opts = std::move(opts);
  auto payload = st.MakePayload();
  if (!payload) return Fail(payload.error());
  st.payload = std::move(*payload);
  // The protocol name is exactly 32 bytes: h starts as the name itself.
  static_assert(kProtocolName.size() == kHashLen);
  std::memcpy(st.h.data(), kProtocolName.data(), kHashLen);
  // Must be copied before the prologue is mixed in: ck starts as the bare protocol name, while h
  // goes on to SHA-256 of it.
  st.ck = st.h;
  st.MixHash({});  // empty prologue
  return hs;
}

// Cloning a moved-from handshake gives another empty one. The ephemeral key is shared too, so
// clones continue the same exchange and do not start a new one. A field added to State must also
// be copied here.
NoiseHandshake NoiseHandshake::Clone() const {
  NoiseHandshake hs;
  if (!st_) return hs;
  hs.st_ = std::make_unique<State>(st_->identity);
  auto& d = *hs.st_;
  const auto& o = *st_;
  // The X25519 keys never change once made: the copy shares them.
  auto share = ShareKey;
  d.opts = o.opts;
  d.ck = o.ck;
  d.h = o.h;
  d.cipher = o.cipher.Clone();
  d.s = share(o.s);
  d.s_sig = o.s_sig;
  d.e = share(o.e);
  d.re = o.re;
  d.rs = o.rs;
  d.step = o.step;
  d.failed = o.failed;
  d.remote_key = o.remote_key;
  d.remote_peer = o.remote_peer;
  d.payload = o.payload;
  return hs;
}

bool NoiseHandshake::Initiator() const { return st_->opts.initiator; }

bool NoiseHandshake::WantsWrite() const {
  if (!st_ || st_->failed || st_->step >= 3) return false;
  // Initiator writes messages 0 and 2, the responder message 1.
  return (st_->step % 2 == 0) == st_->opts.initiator;
}

bool NoiseHandshake::Done() const { return st_ && !st_->failed && st_->step == 3; }

Result<std::vector<std::uint8_t>> NoiseHandshake::WriteMessage() {
  // A call out of turn is refused without touching the state, so the handshake can go on. An error
  // inside Write ends it, because h, ck or the nonce may already have moved.
  if (!WantsWrite()) return Fail("noise: not our turn to write");
  auto r = st_->Write();
  if (!r) st_->failed = true;
  return r;
}

Result<void> NoiseHandshake::ReadMessage(std::span<const std::uint8_t> message) {
  if (!st_ || st_->failed || st_->step >= 3 || WantsWrite()) return Fail("noise: not our turn to read");
  auto r = st_->Read(message);
  if (!r) st_->failed = true;
  return r;
}

// Derives two transport keys from the last ck. k1 protects traffic from initiator to responder and
// k2 the other way, so the roles pick opposite halves and one side's send matches the other's
// recv.
Result<NoiseSessionKeys> NoiseHandshake::Finish() {
  if (!Done()) return Fail("noise: handshake not complete");
  auto [k1, k2] = Hkdf2(st_->ck, {});
  NoiseSessionKeys keys;
  if (st_->opts.initiator) {
    keys.send.SetKey(k1);
    keys.recv.SetKey(k2);
  } else {
    keys.send.SetKey(k2);
    keys.recv.SetKey(k1);
  }
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  keys.remote_peer = st_->remote_peer;
  keys.remote_key = st_->remote_key;
  keys.handshake_hash = st_->h;
  // A second call would hand out the same keys with nonces back at 0. Done() is false from here
  // on, which makes Finish refuse.
  st_->failed = true;  // single use
  return keys;
}

std::array<std::uint8_t, 32> NoiseHandshake::StaticPublicKey() const { return st_->s.pub; }

// ---------------------------------------------------------------------------
// Secured stream

namespace {
// Ciphertext read buffer: small at first; it doubles whenever it is full
// and more is wanted (a frame larger than it, or a read that filled it on a
// busy connection), up to several maximal frames, so one read from the
// socket can bring in many frames. Idle and quiet connections keep the small
// one, and a frame only gets room as its bytes arrive.
constexpr std::size_t kFirstReadBufferSize = 4096;
// Eight frames of 65537 bytes, 524296 in all. FillAtLeast needs this to be at least one maximal
// frame with its header, or its loop could never be satisfied.
constexpr std::size_t kReadBufferSize = 8 * (kNoiseMaxMessage + 2);
// Frames batched into one underlying write.
constexpr std::size_t kWriteBatchFrames = 16;
}  // namespace

// The two directions have separate ciphers, buffers and failure flags, which lets a read and a
// write be in progress at the same time.
NoiseStream::NoiseStream(utils::ByteStreamPtr inner, NoiseSessionKeys keys)
    : inner_(std::move(inner)),
      send_(std::move(keys.send)),
      recv_(std::move(keys.recv)),
      remote_peer_(std::move(keys.remote_peer)),
      remote_key_(std::move(keys.remote_key)) {}

NoiseStream::~NoiseStream() = default;

// May move or replace the buffer, so callers must work out pointers from rpos_ afterwards. It must
// be called when no plaintext is pending (ppos_ == pend_), because compaction overwrites what lies
// before rpos_.
asio::awaitable<Result<void>> NoiseStream::FillAtLeast(std::size_t n) {
  // Ensures [rpos_, rend_) holds at least n bytes.
  auto grow = [this](std::size_t size) {
    std::unique_ptr<std::uint8_t[]> nb(new std::uint8_t[size]);
    // Copies from offset 0, not from rpos_, so the existing offsets stay valid in the new buffer.
    if (rend_ > 0) std::memcpy(nb.get(), rbuf_.get(), rend_);
    rbuf_ = std::move(nb);
    rbuf_size_ = size;
  };
  if (!rbuf_) grow(kFirstReadBufferSize);
  if (rend_ - rpos_ >= n) co_return utils::Ok();
  // Compacts when the space after rpos_ cannot hold n bytes. With a 4096-byte buffer, rpos_ = 4000
  // and n = 200, 96 bytes are left, so the unused ones move to the front. If the buffer is still
  // too small, the loop below grows it as it fills.
  if (rbuf_size_ - rpos_ < n) {
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ - rpos_ < n) {
    if (rend_ == rbuf_size_) grow(std::min(rbuf_size_ * 2, kReadBufferSize));
    auto got = co_await inner_->ReadSome(std::span(rbuf_.get() + rend_, rbuf_size_ - rend_));
    if (!got) co_return Fail(got.error());
    if (*got == 0) {
      // Occurs just while waiting for a header: once its 2 bytes are in, rend_ is past rpos_, and
      // an early end counts as a cut frame.
      if (rend_ == rpos_) co_return Fail(Error());  // clean end between frames
      co_return Fail("noise: connection ended inside a frame");
    }
    rend_ += *got;
    // A read that filled the buffer suggests more is waiting, so the next one gets more room even
    // if this request is already met.
    if (rend_ == rbuf_size_ && rbuf_size_ < kReadBufferSize) grow(std::min(rbuf_size_ * 2, kReadBufferSize));
  }
  co_return utils::Ok();
}

asio::awaitable<Result<std::size_t>> NoiseStream::ReadSome(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  // A loop, because a frame of exactly 16 bytes holds a tag and no plaintext. Returning 0 for it
  // would look like the end of the stream, so the next frame is read instead.
  while (ppos_ == pend_) {
    if (read_failed_) {
      if (!read_error_) co_return std::size_t{0};
      co_return Fail(read_error_);
    }
    auto r = co_await FillAtLeast(2);
    if (r) {
      std::size_t len = NoiseFrameLength(rbuf_.get() + rpos_);
      if (len < kNoiseTagSize) {
        r = Fail("noise: frame shorter than its tag");
      } else {
        r = co_await FillAtLeast(2 + len);
        if (r) {
          std::uint8_t* frame = rbuf_.get() + rpos_ + 2;
          // Decrypts over the ciphertext. With len = 21, the plaintext is the 5 bytes from rpos_ +
          // 2, and rpos_ then moves on by 23 to the next header. The plaintext stays in the buffer
          // behind rpos_ until it is handed out.
          r = recv_.Decrypt({}, {frame, len}, frame);
          if (r) {
            ppos_ = rpos_ + 2;
            pend_ = ppos_ + len - kNoiseTagSize;
            rpos_ += 2 + len;
          }
        }
      }
    }
    if (!r) {
      // Final: later calls return the same result without reading again. The cipher's position in
      // the stream can no longer be relied on after a bad frame.
      read_failed_ = true;
      read_error_ = r.error();  // empty error: clean end of stream
    }
  }
  std::size_t n = std::min(buf.size(), pend_ - ppos_);
  std::memcpy(buf.data(), rbuf_.get() + ppos_, n);
  ppos_ += n;
  co_return n;
}

// Returns once the underlying stream has accepted every batch. Empty data sends nothing, not even
// an empty frame.
asio::awaitable<Result<void>> NoiseStream::WriteAll(std::span<const std::uint8_t> data) {
  if (write_failed_) co_return Fail("noise: stream failed earlier");
  constexpr std::size_t kFrame = kNoiseMaxMessage + 2;
  while (!data.empty()) {
    // Rounds up and caps at 16 frames per batch. 100000 bytes make two frames: 65519 bytes with
    // length 65535, then 34481 bytes with length 34497. With headers and tags, 100036 bytes are
    // written.
    std::size_t frames = std::min(kWriteBatchFrames, (data.size() + kNoiseMaxPlaintext - 1) / kNoiseMaxPlaintext);
    if (wbuf_.size() < frames * kFrame) wbuf_.resize(frames * kFrame);
    std::size_t used = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      std::size_t n = std::min(data.size(), kNoiseMaxPlaintext);
      std::size_t len = n + kNoiseTagSize;
      wbuf_[used] = static_cast<std::uint8_t>(len >> 8);
      wbuf_[used + 1] = static_cast<std::uint8_t>(len & 0xff);
      if (auto r = send_.Encrypt({}, data.first(n), wbuf_.data() + used + 2); !r) {
        // Frames encrypted earlier in this batch have used up nonces but were not sent, so the
        // remote's counter would no longer match. The same holds after a failed or partial write
        // below.
        write_failed_ = true;
        co_return Fail(r.error());
      }
      used += 2 + len;
      data = data.subspan(n);
    }
    auto w = co_await inner_->WriteAll(std::span(wbuf_).first(used));
    if (!w) {
      write_failed_ = true;
      co_return Fail(w.error());
    }
  }
  co_return utils::Ok();
}

asio::awaitable<Result<void>> NoiseStream::CloseWrite() { co_return co_await inner_->CloseWrite(); }
// Leaves this object's own failure flags alone; later reads and writes learn of the reset from
// what the inner stream returns.
void NoiseStream::Reset() { inner_->Reset(); }
asio::any_io_executor NoiseStream::GetExecutor() { return inner_->GetExecutor(); }
std::string NoiseStream::LocalAddress() const { return inner_->LocalAddress(); }
std::string NoiseStream::RemoteAddress() const { return inner_->RemoteAddress(); }
std::string NoiseStream::Network() const { return inner_->Network(); }

// ---------------------------------------------------------------------------
// Handshake over a stream

namespace {

constexpr std::string_view kHandshakeCut = "noise: connection closed during the handshake";

// Header and body go out in one write. Write has already limited the message to 65535 bytes, so
// two length bytes are enough.
asio::awaitable<Result<void>> SendHandshakeMessage(utils::ByteStream& s, NoiseHandshake& hs) {
  auto msg = hs.WriteMessage();
  if (!msg) co_return Fail(msg.error());
  std::vector<std::uint8_t> framed(2 + msg->size());
  framed[0] = static_cast<std::uint8_t>(msg->size() >> 8);
  framed[1] = static_cast<std::uint8_t>(msg->size() & 0xff);
  std::memcpy(framed.data() + 2, msg->data(), msg->size());
  co_return co_await s.WriteAll(framed);
}

// Reads exactly one frame and nothing beyond it. The remote may send transport data right behind
// its last handshake message, and those bytes must stay in the stream for NoiseStream.
asio::awaitable<Result<void>> ReceiveHandshakeMessage(utils::ByteStream& s, NoiseHandshake& hs) {
  std::uint8_t hdr[2];
  if (auto r = co_await ReadExactly(s, hdr, kHandshakeCut); !r) co_return r;
  std::vector<std::uint8_t> msg(NoiseFrameLength(hdr));
  if (auto r = co_await ReadExactly(s, msg, kHandshakeCut); !r) co_return r;
  co_return hs.ReadMessage(msg);
}

// A coroutine that takes identity and expected by reference, so both must stay alive until it
// finishes; the stream is held by value and passes to the NoiseStream at the end.
asio::awaitable<Result<std::unique_ptr<NoiseStream>>> RunHandshake(utils::ByteStreamPtr s,
                                                                  const Ed25519PrivateKey& identity, bool initiator,
                                                                  const std::optional<PeerId>& expected) {
  NoiseHandshake::Options opts;
  opts.initiator = initiator;
  opts.expected_remote = expected;
  auto hs = NoiseHandshake::Create(identity, std::move(opts));
  if (!hs) co_return Fail(hs.error());
  // Three rounds on success. The initiator is done as soon as message 3 is written, so at that
  // point it does not yet know whether the responder accepted its identity.
  while (!hs->Done()) {
    // (No co_await inside ?: — g++ 12 mishandles the temporaries.)
    Result<void> r;
    if (hs->WantsWrite()) {
      r = co_await SendHandshakeMessage(*s, *hs);
    } else {
      r = co_await ReceiveHandshakeMessage(*s, *hs);
    }
    if (!r) co_return Fail(r.error());
  }
  auto keys = hs->Finish();
  if (!keys) co_return Fail(keys.error());
  co_return std::make_unique<NoiseStream>(std::move(s), std::move(*keys));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<NoiseStream>>> NoiseSecureOutbound(utils::ByteStreamPtr s,
                                                                         const Ed25519PrivateKey& identity,
                                                                         const std::optional<PeerId>& expected_remote) {
  co_return co_await RunHandshake(std::move(s), identity, true, expected_remote);
}

asio::awaitable<Result<std::unique_ptr<NoiseStream>>> NoiseSecureInbound(utils::ByteStreamPtr s,
                                                                        const Ed25519PrivateKey& identity) {
  // A named local, because RunHandshake keeps a reference to it across suspensions. It lives in
  // this coroutine's frame until the awaited call returns. Being empty, it lets the responder
  // accept whichever identity the initiator proves.
  const std::optional<PeerId> none;
  co_return co_await RunHandshake(std::move(s), identity, false, none);
}

}  // namespace norvane::p2p
