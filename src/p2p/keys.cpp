/*
 * Encodes and decodes key protobufs, verifies signatures for four key types and signs with
 * Ed25519, leaving the cryptography to OpenSSL. A remote key enters through
 * PublicKey::FromProtobuf as plain bytes, and each Verify call builds a fresh OpenSSL key from
 * them. Private keys are built in FromSeed, which Generate calls with random bytes and
 * Ed25519PrivateKey::FromProtobuf with the stored seed, so the public half is derived and not
 * taken from input. Copies of a private key share one OpenSSL object but hold their own seed
 * bytes, wiped on destruction.
 */
#include "p2p/keys.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>

#include "p2p/protobuf.hpp"

namespace norvane::p2p {

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Encoded keys larger than this are refused outright (RSA 8192 is ~1.1 KB).
constexpr std::size_t kMaxKeyData = 4096;

// The data span borrows its bytes, so callers must copy them before the encoded input goes away.
struct KeyMessage {
  KeyType type;
  std::span<const std::uint8_t> data;
};

utils::Result<KeyMessage> DecodeKeyMessage(std::span<const std::uint8_t> in, std::string_view what) {
  pb::Reader r(in);
  bool have_type = false, have_data = false;
  // Ed25519 is only a placeholder here; have_type records whether a type was really sent, so the
  // default never reaches a caller.
  KeyMessage m{KeyType::kEd25519, {}};
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return utils::Fail(utils::Error::Wrap(f.error(), std::string(what)));
    if (f->number == 1 && f->type == pb::WireType::kVarint) {
      // The range check must come before the cast: KeyType is 8 bits wide, so 257 would narrow to
      // 1 and pass as Ed25519.
      if (f->varint > 3) return utils::Fail(utils::Error::Format("{}: unknown key type {}", what, f->varint));
      m.type = static_cast<KeyType>(f->varint);
      have_type = true;
    } else if (f->number == 2 && f->type == pb::WireType::kLengthDelimited) {
      m.data = f->bytes;
      have_data = true;
    }
    // Unknown fields are skipped: the key's identity is its type and data.
  }
  // A type or data field with the wrong wire type was skipped above and so ends up here as
  // missing. An empty data field counts as present; judging its content is left to the callers.
  if (!have_type || !have_data) return utils::Fail(utils::Error::Format("{}: missing type or data", what));
  if (m.data.size() > kMaxKeyData) return utils::Fail(utils::Error::Format("{}: key data too large", what));
  return m;
}

// The field order is fixed because libp2p peer ids are derived from these bytes: the same key
// written data first would get a different id.
std::vector<std::uint8_t> EncodeKeyMessage(KeyType t, std::span<const std::uint8_t> data) {
  pb::Writer w;
  w.Varint(1, static_cast<std::uint64_t>(t));
  w.Bytes(2, data);
  return w.Take();
}

utils::Error OpensslError(std::string_view what) { return utils::Error::Format("{}: OpenSSL failure", what); }

// A null md is for Ed25519, which does its own hashing; the other types pass SHA-256. An error
// means the verification could not be set up, while any result other than 1, including the
// negative codes a malformed signature can cause, is reported as false.
utils::Result<bool> VerifyWith(EVP_PKEY* pkey, const EVP_MD* md, std::span<const std::uint8_t> msg,
                               std::span<const std::uint8_t> sig) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey) != 1)
    return utils::Fail(OpensslError("signature verification"));
  int rc = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size());
  return rc == 1;
}

// Returns null on any failure, which Verify turns into an invalid key error. The curve has to be
// named explicitly because the point alone does not identify it.
PkeyPtr Secp256k1FromPoint(std::span<const std::uint8_t> point) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* pkey = nullptr;
  // The chain stops at the first failing step and leaves the later pointers null. The free
  // functions below accept null, so one cleanup path serves success and failure.
  if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return PkeyPtr(pkey);
}

}  // namespace

std::string KeyTypeName(KeyType t) {
  switch (t) {
    case KeyType::kRSA:
      return "RSA";
    case KeyType::kEd25519:
      return "Ed25519";
    case KeyType::kSecp256k1:
      return "Secp256k1";
    case KeyType::kECDSA:
      return "ECDSA";
  }
  return "unknown";
}

utils::Result<PublicKey> PublicKey::FromProtobuf(std::span<const std::uint8_t> encoded) {
  auto m = DecodeKeyMessage(encoded, "public key");
  if (!m) return utils::Fail(m.error());
  // Ed25519 is the one type with a length check at this stage; other material is only bounded by
  // kMaxKeyData until Verify parses it.
  if (m->type == KeyType::kEd25519 && m->data.size() != Ed25519PrivateKey::kPublicKeySize)
    return utils::Fail(utils::Error::Format("public key: Ed25519 key of {} bytes", m->data.size()));
  return PublicKey(m->type, std::vector<std::uint8_t>(m->data.begin(), m->data.end()));
}

std::vector<std::uint8_t> PublicKey::ToProtobuf() const { return EncodeKeyMessage(type_, data_); }

utils::Result<bool> PublicKey::Verify(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> sig) const {
  switch (type_) {
    case KeyType::kEd25519: {
      // Checked again because the public constructor accepts bytes of any length without going
      // through FromProtobuf. A wrong signature length is the signature's fault, not the key's,
      // hence false and no error.
      if (data_.size() != Ed25519PrivateKey::kPublicKeySize) return utils::Fail("Ed25519 public key of wrong size");
      if (sig.size() != Ed25519PrivateKey::kSignatureSize) return false;
      PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data_.data(), data_.size()));
      if (!pkey) return utils::Fail("invalid Ed25519 public key");
      return VerifyWith(pkey.get(), nullptr, msg, sig);
    }
    case KeyType::kSecp256k1: {
      // Signatures are DER ECDSA over SHA-256 of the message.
      PkeyPtr pkey = Secp256k1FromPoint(data_);
      if (!pkey) return utils::Fail("invalid secp256k1 public key");
      return VerifyWith(pkey.get(), EVP_sha256(), msg, sig);
    }
    case KeyType::kECDSA:
    case KeyType::kRSA: {
      const unsigned char* p = data_.data();
      PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(data_.size())));
      // d2i_PUBKEY moves p past what it parsed, so this comparison refuses trailing bytes: a
      // 91-byte key followed by one extra byte leaves p at 91 of 92.
      if (!pkey || p != data_.data() + data_.size())
        return utils::Fail(utils::Error::Format("invalid {} public key", KeyTypeName(type_)));
      int id = EVP_PKEY_get_base_id(pkey.get());
      // The DER names its own algorithm, which can disagree with type_. An RSA key labelled ECDSA,
      // or the reverse, is refused here.
      bool type_ok = type_ == KeyType::kRSA ? id == EVP_PKEY_RSA : id == EVP_PKEY_EC;
      if (!type_ok) return utils::Fail(utils::Error::Format("{} key holds another key type", KeyTypeName(type_)));
      if (type_ == KeyType::kRSA && EVP_PKEY_get_bits(pkey.get()) < 2048)
        return utils::Fail("RSA key shorter than 2048 bits");
      return VerifyWith(pkey.get(), EVP_sha256(), msg, sig);
    }
  }
  return utils::Fail("unsupported key type");
}

struct Ed25519PrivateKey::Impl {
  PkeyPtr pkey;
};

Ed25519PrivateKey::Ed25519PrivateKey(const Ed25519PrivateKey& other) = default;
Ed25519PrivateKey& Ed25519PrivateKey::operator=(const Ed25519PrivateKey& other) = default;
// OPENSSL_cleanse is used because a plain memset on a dying object may be optimised away. Moving a
// std::array copies its bytes, so a moved-from key still holds the seed and relies on this as
// well.
Ed25519PrivateKey::~Ed25519PrivateKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

utils::Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate() {
  std::array<std::uint8_t, kSeedSize> seed;
  if (auto r = RandomBytes(seed); !r) return utils::Fail(r.error());
  auto k = FromSeed(seed);
  // FromSeed has made its own copy by now, so the local seed is wiped whether or not it succeeded.
  OPENSSL_cleanse(seed.data(), seed.size());
  return k;
}

utils::Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedSize) return utils::Fail(utils::Error::Format("Ed25519 seed of {} bytes, want 32", seed.size()));
  Ed25519PrivateKey k;
  k.impl_ = std::make_shared<Impl>();
  k.impl_->pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!k.impl_->pkey) return utils::Fail(OpensslError("Ed25519 key"));
  std::size_t len = k.pub_.size();
  // On input len is the capacity of pub_, on output the number of bytes written; both the call and
  // the length must be right.
  if (EVP_PKEY_get_raw_public_key(k.impl_->pkey.get(), k.pub_.data(), &len) != 1 || len != k.pub_.size())
    return utils::Fail(OpensslError("Ed25519 public key"));
  std::memcpy(k.seed_.data(), seed.data(), kSeedSize);
  return k;
}

utils::Result<Ed25519PrivateKey> Ed25519PrivateKey::FromProtobuf(std::span<const std::uint8_t> encoded) {
  auto m = DecodeKeyMessage(encoded, "private key");
  if (!m) return utils::Fail(m.error());
  if (m->type != KeyType::kEd25519)
    return utils::Fail(utils::Error::Format("private key: {} keys are not supported", KeyTypeName(m->type)));
  auto d = m->data;
  if (d.size() != 64 && d.size() != 96)
    return utils::Fail(utils::Error::Format("private key: Ed25519 data of {} bytes", d.size()));
  // Bytes 0-31 are the seed, 32-63 the public key and, in the long form, 64-95 its second copy.
  if (d.size() == 96 && std::memcmp(d.data() + 32, d.data() + 64, 32) != 0)
    return utils::Fail("private key: the two public key copies differ");
  auto k = FromSeed(d.first(kSeedSize));
  if (!k) return k;
  // The stored public key is only compared; k already carries the one derived from the seed.
  if (std::memcmp(k->pub_.data(), d.data() + 32, 32) != 0)
    return utils::Fail("private key: public key does not match the private key");
  return k;
}

std::vector<std::uint8_t> Ed25519PrivateKey::ToProtobuf() const {
  std::vector<std::uint8_t> data(seed_.begin(), seed_.end());
  data.insert(data.end(), pub_.begin(), pub_.end());
  auto out = EncodeKeyMessage(KeyType::kEd25519, data);
  // This scratch buffer holds the seed in the clear, so it is wiped before being freed. The
  // returned encoding contains the seed too.
  OPENSSL_cleanse(data.data(), data.size());
  return out;
}

PublicKey Ed25519PrivateKey::PublicKey() const {
  // Inside this class the plain name PublicKey means this method, so the type needs its namespace.
  return p2p::PublicKey(KeyType::kEd25519, std::vector<std::uint8_t>(pub_.begin(), pub_.end()));
}

utils::Result<std::vector<std::uint8_t>> Ed25519PrivateKey::Sign(std::span<const std::uint8_t> msg) const {
  // A moved-from key has a null impl_ and gets an error here instead of a null dereference.
  if (!impl_) return utils::Fail("Ed25519 key not initialised");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->pkey.get()) != 1)
    return utils::Fail(OpensslError("Ed25519 sign"));
  std::vector<std::uint8_t> sig(kSignatureSize);
  std::size_t len = sig.size();
  // Ed25519 needs the whole message in a single call, so there is no separate update and final
  // step.
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1 || len != kSignatureSize)
    return utils::Fail(OpensslError("Ed25519 sign"));
  return sig;
}

utils::Result<void> RandomBytes(std::span<std::uint8_t> buf) {
  // An empty span may have a null data pointer and needs no bytes, so it succeeds without calling
  // OpenSSL.
  if (buf.empty()) return utils::Ok();
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return utils::Fail("random bytes: OpenSSL failure");
  return utils::Ok();
}

}  // namespace norvane::p2p
