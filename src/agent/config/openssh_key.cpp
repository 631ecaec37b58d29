/*
 * Turns the text of a private key into its kind and, for Ed25519 in the OpenSSH container, its raw
 * bytes. The PEM layer finds the first block and decodes its base64 into a buffer wiped on exit,
 * then the block type selects the container reader or OpenSSL's DER decoders. The wire reader
 * hands out views into that buffer, so it must outlive them; what the result keeps is copied out.
 * Encrypted keys are refused, not decrypted.
 */
#include "agent/config/openssh_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <span>
#include <vector>

namespace norvane::agent {

// OPENSSL_cleanse is used because a plain memset on an object about to die may be optimised away.
// Each copy wipes its own arrays.
Ed25519KeyBytes::~Ed25519KeyBytes() {
  OPENSSL_cleanse(seed.data(), seed.size());
  OPENSSL_cleanse(public_key.data(), public_key.size());
}

namespace {

using utils::Error;
using utils::Fail;
using utils::Result;

// A byte buffer that is wiped when it goes away: it holds key material.
class SecretBytes {
 public:
  SecretBytes() = default;
  // Not copyable, so the decoded key is not duplicated by passing this object by value.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() {
    if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
  }
  std::vector<std::uint8_t>& Get() { return data_; }
  std::span<const std::uint8_t> Span() const { return data_; }

 private:
  std::vector<std::uint8_t> data_;
};

Error NoKeyFound() { return Error::New("ssh: no key found"); }
Error PassphraseProtected() { return Error::New("ssh: this private key is passphrase protected"); }
Error BadFormat() { return Error::New("ssh: invalid openssh private key format"); }

// Maps a character to its 6-bit value, or to -1 when it is outside the standard alphabet.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; whitespace is skipped.
bool DecodeBase64(std::string_view in, std::vector<std::uint8_t>& out) {
  // Only the low "bits" bits of acc are still pending; older ones simply shift out at the top. For
  // "TQ==", T is 19 and Q is 16, so acc is 1232 with 12 bits. The byte 1232 >> 4 = 77 ("M") is
  // written, and the 4 bits left over are zero, as required.
  std::uint32_t acc = 0;
  int bits = 0;
  int pad = 0;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad) return false;  // data after padding
    int v = Base64Value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be the zero filler of a final partial group.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return false;
  // Missing padding is accepted too: "TQ" decodes like "TQ==".
  return pad <= 2;
}

// What the PEM layer learns about a block: the words between "-----BEGIN " and the closing dashes,
// and whether a header marks the body as encrypted.
struct PemBlock {
  std::string type;
  bool encrypted = false;
};

// Finds the first PEM block and decodes its body into der.
bool DecodePem(std::string_view text, PemBlock& block, std::vector<std::uint8_t>& der) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::size_t pos = 0;
  while (true) {
    pos = text.find(kBegin, pos);
    if (pos == std::string_view::npos) return false;
    // The marker counts only at the start of a line; one in the middle of a line is passed over
    // and the search continues.
    if (pos == 0 || text[pos - 1] == '\n') break;
    pos += kBegin.size();
  }
  std::size_t type_start = pos + kBegin.size();
  std::size_t line_end = text.find('\n', type_start);
  if (line_end == std::string_view::npos) return false;
  std::string_view first = text.substr(type_start, line_end - type_start);
  // Trailing blanks and the carriage return of CRLF files are dropped before the closing dashes
  // are checked.
  while (!first.empty() && (first.back() == '\r' || first.back() == ' ' || first.back() == '\t'))
    first.remove_suffix(1);
  if (first.size() < 5 || first.substr(first.size() - 5) != "-----") return false;
  block.type = std::string(first.substr(0, first.size() - 5));

  // The end marker must repeat the same type. A block without it makes the whole decode fail;
  // later blocks are not tried.
  std::string end_marker = "-----END " + block.type + "-----";
  std::size_t body_start = line_end + 1;
  std::size_t end = text.find(end_marker, body_start);
  if (end == std::string_view::npos) return false;
  std::string_view body = text.substr(body_start, end - body_start);

  // Leading "Name: value" lines are headers (legacy PEM encryption puts
  // "Proc-Type: 4,ENCRYPTED" there).
  while (!body.empty()) {
    std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    // Base64 has no colon, so the first line without one starts the body. The blank line that
    // usually follows the headers stops the loop as well, and the decoder skips it.
    if (line.find(':') == std::string_view::npos) break;
    if (line.starts_with("Proc-Type:") && line.find("ENCRYPTED") != std::string_view::npos) block.encrypted = true;
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
  }
  return DecodeBase64(body, der);
}

// Reader of the SSH wire encoding (uint32 big-endian, length-prefixed strings).
class WireReader {
 public:
  // Holds a view that shrinks from the front as values are read. Nothing is copied, so returned
  // spans point into the caller's buffer. After a failed read the position is not restored, so
  // callers give up at the first false.
  explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}
  bool U32(std::uint32_t& v) {
    if (data_.size() < 4) return false;
    // Widened before shifting: a byte of 128 or more, promoted to a signed int, would not fit
    // after a shift by 24.
    v = (std::uint32_t{data_[0]} << 24) | (std::uint32_t{data_[1]} << 16) | (std::uint32_t{data_[2]} << 8) |
        std::uint32_t{data_[3]};
    data_ = data_.subspan(4);
    return true;
  }
  bool Bytes(std::span<const std::uint8_t>& v) {
    std::uint32_t n = 0;
    // The length is compared with what remains after the prefix, before first(n), which has
    // undefined behaviour for a larger n. Bytes 00 00 00 02 61 62 give a two-byte span.
    if (!U32(n) || data_.size() < n) return false;
    v = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  bool String(std::string_view& v) {
    std::span<const std::uint8_t> b;
    if (!Bytes(b)) return false;
    v = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  }
  // Works for big integers as well as strings, since both carry the same length prefix.
  bool Skip(int strings) {
    std::span<const std::uint8_t> b;
    for (int i = 0; i < strings; ++i)
      if (!Bytes(b)) return false;
    return true;
  }
  std::span<const std::uint8_t> Rest() const { return data_; }

 private:
  std::span<const std::uint8_t> data_;
};

// The private block is filled up with bytes 1, 2, 3 and so on. No padding at all passes; 01 02 04
// fails at its third byte.
Result<void> CheckPadding(std::span<const std::uint8_t> pad) {
  for (std::size_t i = 0; i < pad.size(); ++i)
    if (pad[i] != static_cast<std::uint8_t>(i + 1)) return Fail("ssh: padding not as expected");
  return {};
}

Result<ParsedPrivateKey> ParseOpenSSH(std::span<const std::uint8_t> data) {
  // The explicit length of 15 keeps the terminating NUL, which is part of the magic.
  static constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  if (data.size() < kMagic.size() || std::memcmp(data.data(), kMagic.data(), kMagic.size()) != 0)
    return Fail(BadFormat());
  WireReader r(data.subspan(kMagic.size()));
  std::string_view cipher, kdf, kdf_opts;
  std::uint32_t nkeys = 0;
  if (!r.String(cipher) || !r.String(kdf) || !r.String(kdf_opts) || !r.U32(nkeys)) return Fail(BadFormat());
  if (nkeys != 1) return Fail("ssh: multi-key files are not supported");
  std::span<const std::uint8_t> pub_blob, priv_block;
  if (!r.Bytes(pub_blob) || !r.Bytes(priv_block)) return Fail(BadFormat());
  // Checked before the private block is opened, because an encrypted block would read as noise and
  // give a misleading format error.
  if (cipher != "none" || kdf != "none") return Fail(PassphraseProtected());

  WireReader p(priv_block);
  std::uint32_t check1 = 0, check2 = 0;
  std::string_view key_type;
  if (!p.U32(check1) || !p.U32(check2)) return Fail(BadFormat());
  // The writer stores one number twice, so a difference shows a damaged block.
  if (check1 != check2) return Fail("ssh: checkint mismatch");
  if (!p.String(key_type)) return Fail(BadFormat());

  ParsedPrivateKey out;
  if (key_type == "ssh-ed25519") {
    std::span<const std::uint8_t> pub, priv;
    std::string_view comment;
    if (!p.Bytes(pub) || !p.Bytes(priv) || !p.String(comment)) return Fail(BadFormat());
    // The fixed offsets and 32-byte copies below depend on these exact lengths.
    if (pub.size() != 32 || priv.size() != 64) return Fail("ssh: private key unexpected length");
    // The private half carries the public key again; a file where the two
    // disagree is corrupt, and using either half would give a wrong identity.
    if (std::memcmp(priv.data() + 32, pub.data(), 32) != 0)
      return Fail("ssh: ed25519 public key does not match the private key");
    if (auto pad = CheckPadding(p.Rest()); !pad) return Fail(pad.error());
    out.kind = "ed25519.PrivateKey";
    out.ed25519.emplace();
    // The 64-byte private field is the 32-byte seed followed by the public key, so only its first
    // half is the seed.
    std::memcpy(out.ed25519->seed.data(), priv.data(), 32);
    std::memcpy(out.ed25519->public_key.data(), pub.data(), 32);
    return out;
  }
  // For the other key types the fields are walked over to check the layout up to the padding; only
  // the kind is reported. The count must match the type, or the comment and padding would be read
  // from the wrong place.
  int fields = 0;
  if (key_type == "ssh-rsa") {
    fields = 6;  // n, e, d, iqmp, p, q
    out.kind = "*rsa.PrivateKey";
  } else if (key_type == "ecdsa-sha2-nistp256" || key_type == "ecdsa-sha2-nistp384" ||
             key_type == "ecdsa-sha2-nistp521") {
    fields = 3;  // curve, public point, scalar
    out.kind = "*ecdsa.PrivateKey";
  } else {
    return Fail("ssh: unhandled key type");
  }
  std::string_view comment;
  if (!p.Skip(fields) || !p.String(comment)) return Fail(BadFormat());
  if (auto pad = CheckPadding(p.Rest()); !pad) return Fail(pad.error());
  return out;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct P8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// Keys in the DER forms of the other PEM block types: only their kind
// matters (none of them is taken as an identity).
Result<ParsedPrivateKey> ParseDer(std::string_view pem_type, std::span<const std::uint8_t> der) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key;
  // The d2i functions advance the pointer they are given, so they get this copy.
  const unsigned char* p = der.data();
  const long len = static_cast<long>(der.size());
  std::string_view what;
  if (pem_type == "PRIVATE KEY") {
    what = "PKCS #8";
    // PKCS #8 takes two steps: decode the wrapper, then build a key from the algorithm it names.
    // The other forms do not name their algorithm in a wrapper, so there the PEM type supplies it.
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Deleter> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    if (info) key.reset(EVP_PKCS82PKEY(info.get()));
  } else {
    int type = EVP_PKEY_NONE;
    if (pem_type == "RSA PRIVATE KEY") {
      type = EVP_PKEY_RSA;
      what = "PKCS #1 RSA";
    } else if (pem_type == "EC PRIVATE KEY") {
      type = EVP_PKEY_EC;
      what = "SEC 1 EC";
    } else {
      // The caller passes four block types only, so what remains here is "DSA PRIVATE KEY".
      type = EVP_PKEY_DSA;
      what = "DSA";
    }
    key.reset(d2i_PrivateKey(type, nullptr, &p, len));
  }
  if (!key) return Fail(fmt::format("ssh: failed to parse {} private key", what));

  ParsedPrivateKey out;
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      out.kind = "*rsa.PrivateKey";
      return out;
    case EVP_PKEY_EC:
      out.kind = "*ecdsa.PrivateKey";
      return out;
    case EVP_PKEY_DSA:
      out.kind = "*dsa.PrivateKey";
      return out;
    case EVP_PKEY_X25519:
      out.kind = "*ecdh.PrivateKey";
      return out;
    case EVP_PKEY_ED25519:
      // Parsed, but not taken as the agent's identity: the agent writes and
      // reads its key in the OpenSSH form only, so one key text means the
      // same to every version of it. The kind names the PKCS #8 value.
      out.kind = "ed25519.PrivateKey";
      return out;
    default:
      return Fail(fmt::format("ssh: unsupported key algorithm in {} private key", what));
  }
}

}  // namespace

Result<ParsedPrivateKey> ParseSSHPrivateKey(std::string_view text) {
  PemBlock block;
  // Declared here so that each return below wipes the decoded bytes, errors included.
  SecretBytes der;
  if (!DecodePem(text, block, der.Get())) return Fail(NoKeyFound());
  // Comes before the type is looked at, since an encrypted body is not valid DER and would
  // otherwise be reported as a parse failure.
  if (block.encrypted) return Fail(PassphraseProtected());
  if (block.type == "OPENSSH PRIVATE KEY") return ParseOpenSSH(der.Span());
  if (block.type == "PRIVATE KEY" || block.type == "RSA PRIVATE KEY" || block.type == "EC PRIVATE KEY" ||
      block.type == "DSA PRIVATE KEY")
    return ParseDer(block.type, der.Span());
  return Fail(fmt::format("ssh: unsupported key type \"{}\"", block.type));
}

}  // namespace norvane::agent
