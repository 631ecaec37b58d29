/*
 * Issues and checks access tokens, JWTs signed with Ed25519 that grant a scope on a path, and also
 * reads and writes the dates and expiries of signed URLs. To issue a token, claims are turned into
 * JSON, encoded as base64url and signed. Checking runs the other way in a fixed order: form,
 * header, signature, payload, claim types, then times, and finally scope, path and client IP
 * against the request. A FileAccessToken keeps its key together with a mutex-guarded cache of
 * tokens that passed the signature step, so repeated use of a token costs a lookup and the time
 * checks.
 */
#include "file-operations/access-token/access_token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <unordered_map>

#include "utils/json.hpp"
#include "utils/uuid.hpp"

namespace norvane::utils::token {

namespace bj = boost::json;

namespace {

Error Sentinel(const char* text) { return Error::New(text); }

// Joins the reason to ErrInvalidAccessToken, so the error carries both the general kind and the
// detail.
Error Invalid(Error reason) { return Join({ErrInvalidAccessToken(), std::move(reason)}); }
Error Invalid(std::string reason) { return Invalid(Error::New(std::move(reason))); }

// These deleters let the early returns below release the OpenSSL objects without cleanup code of
// their own.
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MDDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, MDDeleter>;

std::int64_t Seconds(TimePoint t) {
  // floor rounds towards the past on both sides of the epoch: -0.5 s becomes -1, where a
  // duration_cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
TimePoint FromSeconds(std::int64_t s) { return TimePoint(std::chrono::seconds(s)); }
TimePoint Truncate(TimePoint t) { return FromSeconds(Seconds(t)); }

// OpenSSL failures and a wrong signature both come back as false. Ed25519 has its hash built in,
// so the digest argument is null and the message goes through the one-shot call. The result is
// compared with 1 because OpenSSL can also report errors as negative values, which would count as
// true.
bool Ed25519Verify(std::span<const std::uint8_t> pub, std::string_view msg, std::span<const std::uint8_t> sig) {
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  if (!key) return false;
  MDCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size()) == 1;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns -1 for a character outside the alphabet, "=" included, so Base64URLDecode refuses padded
// text.
int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// A NumericDate: a JSON number of seconds (fractions dropped), between the
// epoch and kMaxNumericDate whatever the number's JSON kind, so that no date
// wraps around when it becomes a time point.
Result<std::optional<TimePoint>> TimeClaim(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  // An absent claim and a null one are the same: no time, and no error. Whether a date is required
  // is decided in CheckTimes.
  if (!v || v->is_null()) return std::optional<TimePoint>();
  double seconds;
  if (v->is_int64()) seconds = static_cast<double>(v->as_int64());
  else if (v->is_uint64()) seconds = static_cast<double>(v->as_uint64());
  else if (v->is_double()) seconds = v->as_double();
  else return Fail(fmt::format("claim {} is not a number of seconds", key));
  // The range is tested before the cast, since converting a double that int64 cannot hold is
  // undefined. The "+ 1" admits a fraction within the last allowed second, which floor then drops;
  // 1700000000.9 becomes 1700000000.
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= static_cast<double>(kMaxNumericDate) + 1)
    return Fail(fmt::format("claim {} is out of range", key));
  return std::optional<TimePoint>(FromSeconds(static_cast<std::int64_t>(std::floor(seconds))));
}

Result<std::string> StringClaim(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(fmt::format("claim {} is not a string", key));
  return std::string(v->as_string());
}

// An absent or null claim reads as 0. A number held as a double, such as 5.0, is refused rather
// than rounded, and so is an unsigned value above INT64_MAX.
Result<std::int64_t> IntClaim(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::int64_t{0};
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->as_uint64());
  return Fail(fmt::format("claim {} is not an integer", key));
}

// Turns a payload into claims, stopping at the first one of the wrong type. "scp" is the one claim
// that must be present here; the others fall back to empty text, zero or no time. VerifySigned
// calls this after the signature has been checked.
Result<ScopedClaims> DecodeClaims(const bj::value& payload) {
  if (!payload.is_object()) return Fail("payload is not a JSON object");
  const bj::object& o = payload.get_object();
  ScopedClaims c;
  for (auto [key, dst] : {std::pair{"iss", &c.issuer}, std::pair{"sub", &c.subject}, std::pair{"jti", &c.id},
                          std::pair{"path", &c.metadata.path}, std::pair{"transfer", &c.transfer},
                          std::pair{"content_type", &c.content_type},
                          std::pair{"content_disposition", &c.content_disposition}}) {
    auto s = StringClaim(o, key);
    if (!s) return Fail(s.error());
    *dst = std::move(*s);
  }
  // An empty transfer means an ordinary file token. A kind this code does not know is refused, not
  // treated as ordinary.
  if (!c.transfer.empty() && c.transfer != kTransferPublic && c.transfer != kTransferInternal)
    return Fail(fmt::format("claim transfer holds an unknown kind {}", c.transfer));
  // JWT allows "aud" to be one string or an array of strings; both end up in the same list, which
  // VerifyClientIP searches.
  if (const bj::value* aud = o.if_contains("aud"); aud && !aud->is_null()) {
    if (aud->is_string()) {
      c.audience.emplace_back(aud->as_string());
    } else if (aud->is_array()) {
      for (const auto& a : aud->as_array()) {
        if (!a.is_string()) return Fail("claim aud holds a value that is not a string");
        c.audience.emplace_back(a.as_string());
      }
    } else {
      return Fail("claim aud is neither a string nor an array");
    }
  }
  for (auto [key, dst] : {std::pair{"exp", &c.expires_at}, std::pair{"nbf", &c.not_before},
                          std::pair{"iat", &c.issued_at}}) {
    auto t = TimeClaim(o, key);
    if (!t) return Fail(t.error());
    *dst = *t;
  }
  auto sid = IntClaim(o, "sid");
  auto rid = IntClaim(o, "rid");
  if (!sid) return Fail(sid.error());
  if (!rid) return Fail(rid.error());
  c.metadata.site_id = *sid;
  c.metadata.remote_server_id = *rid;
  const bj::value* scp = o.if_contains("scp");
  if (!scp || !scp->is_string()) return Fail("claim scp is missing or not a string");
  auto scope = Scope::Parse(scp->as_string());
  if (!scope) return Fail(scope.error());
  c.scope = std::move(*scope);
  return c;
}

// The argument what names the segment and is used for error text alone.
Result<bj::value> DecodeJSONSegment(std::string_view seg, std::string_view what) {
  auto raw = Base64URLDecode(seg);
  if (!raw) return Fail(Error::Wrap(raw.error(), fmt::format("malformed {}", what)));
  // Both segments are JSON objects as our signer writes them. A leading
  // blank would let a signed nonce of the registration ("IHsi...") pass.
  if (raw->empty() || (*raw)[0] != '{') return Fail(fmt::format("malformed {}: not a JSON object", what));
  auto v = json::Parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!v) return Fail(Error::Wrap(v.error(), fmt::format("malformed {}", what)));
  return v;
}

// The algorithm must be exactly "EdDSA", so the token cannot choose how it is verified: "none" or
// "HS256" fails before a key is used.
Result<void> CheckHeader(const bj::value& header) {
  if (!header.is_object()) return Fail("header is not a JSON object");
  const bj::object& h = header.get_object();
  const bj::value* alg = h.if_contains("alg");
  if (!alg || !alg->is_string()) return Fail("header has no algorithm");
  if (alg->as_string() != "EdDSA")
    return Fail(fmt::format("signing method {} is not accepted", std::string_view(alg->as_string())));
  // Extensions we do not implement must not be silently skipped.
  if (h.contains("crit")) return Fail("header names critical extensions");
  return {};
}

// The expiry is exclusive and the start inclusive: with exp 100 a token is refused at 100, and
// with nbf 100 it is accepted at 100. The claims are passed by reference because issued_at may be
// moved back.
Result<void> CheckTimes(ScopedClaims& c, TimePoint now) {
  if (!c.expires_at) return Fail("token has no expiry");
  if (!(now < *c.expires_at)) return Fail("token is expired");
  if (c.not_before && now < *c.not_before) return Fail("token is not valid yet");
  if (c.issued_at && now < *c.issued_at) {
    // The issuer's clock may run a little ahead of ours.
    if (*c.issued_at - now >= kIssuedAtLeeway) return Fail("token used before issued");
    // The difference is below the leeway here, so the shifted time lies before now and the caller
    // never sees a token issued in the future.
    c.issued_at = Truncate(*c.issued_at - kIssuedAtLeeway);
  }
  return {};
}

// The counterpart of DecodeClaims: what is written here must be readable there. Empty optional
// claims are left out, but scp, path, sid and rid are always written. The two content claims go
// out with a transfer kind only, so without one they are dropped. Times lose their fractions of a
// second.
std::string ClaimsText(const ScopedClaims& c) {
  bj::object o;
  if (!c.issuer.empty()) o["iss"] = c.issuer;
  if (!c.subject.empty()) o["sub"] = c.subject;
  if (!c.audience.empty()) {
    bj::array a;
    for (const auto& s : c.audience) a.emplace_back(s);
    o["aud"] = std::move(a);
  }
  if (c.expires_at) o["exp"] = Seconds(*c.expires_at);
  if (c.not_before) o["nbf"] = Seconds(*c.not_before);
  if (c.issued_at) o["iat"] = Seconds(*c.issued_at);
  if (!c.id.empty()) o["jti"] = c.id;
  o["scp"] = c.scope.String();
  o["path"] = c.metadata.path;
  o["sid"] = c.metadata.site_id;
  o["rid"] = c.metadata.remote_server_id;
  if (!c.transfer.empty()) {
    o["transfer"] = c.transfer;
    o["content_type"] = c.content_type;
    o["content_disposition"] = c.content_disposition;
  }
  return json::Serialize(o);
}

std::string Texts(std::string_view s) { return std::string(s); }

}  // namespace

// ---- errors -----------------------------------------------------------------

const Error& ErrInvalidAccessToken() {
  // A function-local static is built on first use, so the error is ready even if another static
  // initialiser asks for it, and each call returns the same object. The four functions below work
  // the same way.
  static const Error e = Sentinel("invalid access token");
  return e;
}
const Error& ErrAccessTokenEmpty() {
  static const Error e = Sentinel("access token is empty");
  return e;
}
const Error& ErrUnauthorizedScope() {
  static const Error e = Sentinel("unauthorized scope");
  return e;
}
const Error& ErrUnauthorizedPath() {
  static const Error e = Sentinel("unauthorized path");
  return e;
}
const Error& ErrUnauthorizedClientIP() {
  static const Error e = Sentinel("unauthorized client ip");
  return e;
}

// ---- scope and claims -------------------------------------------------------

Result<Scope> Scope::Parse(std::string_view text) {
  // Quotes around the text are stripped first, so a scope that was itself written as a JSON string
  // reads the same as a bare one.
  std::string_view s = text;
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Empty parts are kept and counted: "a::c" gives "a", "" and "c" and passes, while "a:b" gives
  // two parts and "a:b:c:d" four, and both are refused.
  for (;;) {
    auto colon = s.find(':', start);
    parts.push_back(s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 3) return Fail(fmt::format("invalid scope: \"{}\"", text));
  return Scope{Texts(parts[0]), Texts(parts[1]), Texts(parts[2])};
}

// An empty field in required matches anything, so a requirement with just the action "read"
// accepts any client and resource. The reverse does not hold: an empty field in the token
// satisfies an empty requirement and nothing else.
bool ScopedClaims::VerifyScopes(const Scope& required) const {
  auto ok = [](const std::string& want, const std::string& have) { return want.empty() || want == have; };
  return ok(required.client_name, scope.client_name) && ok(required.action, scope.action) &&
         ok(required.resource, scope.resource);
}

bool ScopedClaims::VerifyPath(std::string_view path) const { return IsEqualOrChildPath(metadata.path, path); }

// A token without an audience is not bound to an address. Otherwise the comparison is on exact
// text, so two spellings of one IPv6 address do not match.
bool ScopedClaims::VerifyClientIP(std::string_view client_ip) const {
  if (audience.empty()) return true;
  return std::find(audience.begin(), audience.end(), client_ip) != audience.end();
}

std::string ScopedClaims::ToJSONText() const { return ClaimsText(*this); }

// ---- signer and verifier ----------------------------------------------------

struct FileAccessToken::Keys {
  PKey priv;
  // Guards verified. Both members are mutable because Verify is const yet fills the cache.
  mutable std::mutex mu;
  // Keyed by the full token text. An entry says that form, signature and claim types were good,
  // and nothing about the times.
  mutable std::unordered_map<std::string, ScopedClaims> verified;
};

namespace {
// When the cache holds this many tokens, the next new one empties it first, which bounds memory
// without tracking age. Dropped tokens simply have their signature checked again.
constexpr std::size_t kVerifiedCacheSize = 4096;
}  // namespace

// Accepts a 32-byte seed, or 64 bytes holding the seed followed by the public key. OpenSSL gets
// the seed alone and derives the public half; for the long form that half must equal the last 32
// bytes, so a mismatched pair is refused before it can sign anything.
Result<FileAccessToken> FileAccessToken::FromPrivateKey(std::span<const std::uint8_t> key, ClockFn clock) {
  if (key.size() != 32 && key.size() != 64)
    return Fail(fmt::format("private key is not an Ed25519 private key - {} bytes", key.size()));
  auto keys = std::make_shared<Keys>();
  keys->priv.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32));
  if (!keys->priv) return Fail("private key is not an Ed25519 private key - OpenSSL refused it");
  FileAccessToken t;
  // Goes in as the room in pub_ and comes back as the number of bytes written.
  std::size_t n = t.pub_.size();
  if (EVP_PKEY_get_raw_public_key(keys->priv.get(), t.pub_.data(), &n) != 1 || n != 32)
    return Fail("private key is not an Ed25519 private key - no public half");
  if (key.size() == 64 && CRYPTO_memcmp(key.data() + 32, t.pub_.data(), 32) != 0)
    return Fail("private key is not an Ed25519 private key - public half does not match");
  t.keys_ = std::move(keys);
  t.clock_ = std::move(clock);
  return t;
}

// Fills in the id, issue time and expiry only where the caller left them out. With the clock at
// 100.7 s, issue_in of -10 s and expires_in of 60 s, iat is 90.7 cut to 90 and exp is 90 + 60 =
// 150.
Result<std::string> FileAccessToken::Sign(ScopedClaims claims, Duration expires_in, Duration issue_in) const {
  if (!keys_) return Fail("file access token: no private key");
  TimePoint now = Now();
  if (claims.id.empty()) claims.id = UUIDv4();
  if (!claims.issued_at) claims.issued_at = Truncate(now + issue_in);
  if (!claims.expires_at) claims.expires_at = Truncate(*claims.issued_at + expires_in);
  // The header is the same for every token, so it is encoded once.
  static const std::string kHeader = [] {
    std::string h = R"({"alg":"EdDSA","typ":"JWT"})";
    return Base64URLEncode(std::span(reinterpret_cast<const std::uint8_t*>(h.data()), h.size()));
  }();
  std::string payload = ClaimsText(claims);
  std::string input =
      kHeader + "." + Base64URLEncode(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  std::array<std::uint8_t, 64> sig{};
  std::size_t sig_len = sig.size();
  MDCtx ctx(EVP_MD_CTX_new());
  // As in Ed25519Verify, the digest is null and the input is signed in one call. sig_len goes in
  // as the buffer size and must come back as 64.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, keys_->priv.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1 ||
      sig_len != sig.size())
    return Fail("file access token: signing failed");
  // The signature covers "header.payload" without the second dot, so the dot is added after
  // signing. VerifySigned cuts the token at the same place.
  input += '.';
  input += Base64URLEncode(sig);
  return input;
}

namespace {

// The claims of a grant: exp from issued_at, bound to client_ip when given.
ScopedClaims Grant(TimePoint issued_at, Duration expires_in, const Scope& scope, const ScopeMetadata& metadata,
                   std::string_view client_ip, std::string_view id) {
  ScopedClaims c;
  c.scope = scope;
  c.metadata = metadata;
  c.expires_at = Truncate(issued_at + expires_in);
  // Without a client IP the audience stays empty, which VerifyClientIP reads as valid from any
  // address.
  if (!client_ip.empty()) c.audience.emplace_back(client_ip);
  c.id = std::string(id);
  return c;
}

}  // namespace

Result<std::string> FileAccessToken::CreateFileAccessToken(TimePoint issued_at, Duration expires_in,
                                                           Duration issue_in, const Scope& scope,
                                                           const ScopeMetadata& metadata,
                                                           std::string_view client_ip, std::string_view id) const {
  // Grant has already set the expiry from issued_at, so Sign keeps it, while the issue time still
  // comes from the clock plus issue_in. With issued_at 1000 s, expires_in 60 s and the clock at
  // 1005 s, exp is 1060 and not 1065.
  return Sign(Grant(issued_at, expires_in, scope, metadata, client_ip, id), expires_in, issue_in);
}

Result<std::string> FileAccessToken::CreateTransferToken(TimePoint issued_at, Duration expires_in, const Scope& scope,
                                                         const ScopeMetadata& metadata, std::string_view client_ip,
                                                         std::string_view id, const TransferGrant& grant) const {
  // The same two kinds DecodeClaims accepts, so a token that could never be verified is not
  // issued.
  if (grant.kind != kTransferPublic && grant.kind != kTransferInternal)
    return Fail(fmt::format("unknown transfer token kind {}", grant.kind));
  ScopedClaims c = Grant(issued_at, expires_in, scope, metadata, client_ip, id);
  c.transfer = std::string(grant.kind);
  c.content_type = std::string(grant.content_type);
  c.content_disposition = std::string(grant.content_disposition);
  return Sign(std::move(c), expires_in, {});
}

namespace {

// Everything but the times: form, algorithm, signature, claim types.
Result<ScopedClaims> VerifySigned(std::string_view token, std::span<const std::uint8_t> public_key) {
  if (public_key.size() != 32)
    return Fail(fmt::format("public key is not an Ed25519 public key - {} bytes", public_key.size()));
  // With no first dot d2 becomes npos too, so one test below covers a token with no dot or just
  // one. For "a.b.c", d1 is 1 and d2 is 3.
  auto d1 = token.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return Fail(Invalid("token is not three dot-separated parts"));
  auto header = DecodeJSONSegment(token.substr(0, d1), "header");
  if (!header) return Fail(Invalid(header.error()));
  if (auto r = CheckHeader(*header); !r) return Fail(Invalid(r.error()));
  auto sig = Base64URLDecode(token.substr(d2 + 1));
  if (!sig) return Fail(Invalid(Error::Wrap(sig.error(), "malformed signature")));
  if (sig->size() != 64) return Fail(Invalid(fmt::format("signature of {} bytes, want 64", sig->size())));
  // The check runs over the token's bytes as received, not over re-encoded JSON, whose key order
  // or spacing could differ. The payload is decoded after this point, so unsigned claims are never
  // parsed.
  if (!Ed25519Verify(public_key, token.substr(0, d2), *sig)) return Fail(Invalid("signature is invalid"));
  auto payload = DecodeJSONSegment(token.substr(d1 + 1, d2 - d1 - 1), "payload");
  if (!payload) return Fail(Invalid(payload.error()));
  auto claims = DecodeClaims(*payload);
  if (!claims) return Fail(Invalid(claims.error()));
  return claims;
}

}  // namespace

// The form for a caller that holds just a public key: it brings its own time and uses no cache. An
// empty token has an error of its own, apart from ErrInvalidAccessToken.
Result<ScopedClaims> VerifyJwtEdDSA(std::string_view token, std::span<const std::uint8_t> public_key,
                                    TimePoint now) {
  if (token.empty()) return Fail(ErrAccessTokenEmpty());
  auto claims = VerifySigned(token, public_key);
  if (!claims) return claims;
  if (auto r = CheckTimes(*claims, now); !r) return Fail(Invalid(r.error()));
  return claims;
}

Result<ScopedClaims> FileAccessToken::Verify(std::string_view token) const {
  if (token.empty()) return Fail(ErrAccessTokenEmpty());
  if (!keys_) return Fail("file access token: no key");
  // A token whose signature was checked once need not be checked again: the
  // same bytes under the same key give the same claims. Times are checked on
  // every use.
  std::optional<ScopedClaims> claims;
  {
    // The lock covers the lookup and the copy, not the signature check below. Two threads may
    // therefore verify the same new token at once; emplace then keeps the first entry, and both
    // hold the same claims.
    std::lock_guard lk(keys_->mu);
    if (auto it = keys_->verified.find(std::string(token)); it != keys_->verified.end()) claims = it->second;
  }
  if (!claims) {
    auto v = VerifySigned(token, pub_);
    if (!v) return v;
    claims = *v;
    std::lock_guard lk(keys_->mu);
    if (keys_->verified.size() >= kVerifiedCacheSize) keys_->verified.clear();
    keys_->verified.emplace(std::string(token), *v);
  }
  // CheckTimes may move issued_at, so it works on this call's copy and the cached claims keep the
  // signed value.
  if (auto r = CheckTimes(*claims, Now()); !r) return Fail(Invalid(r.error()));
  return *claims;
}

// Checks scope and client IP and hands back the claims. The path is not looked at, so the caller
// has to compare it, for instance with VerifyPath; Validate does so itself.
Result<ScopedClaims> FileAccessToken::ValidateRequest(std::string_view token, const Scope& required,
                                                      std::string_view client_ip) const {
  auto c = Verify(token);
  if (!c) return c;
  if (!c->VerifyScopes(required)) return Fail(ErrUnauthorizedScope());
  if (!c->VerifyClientIP(client_ip)) return Fail(ErrUnauthorizedClientIP());
  return c;
}

Result<void> FileAccessToken::Validate(std::string_view token, std::string_view path, const Scope& required,
                                       std::string_view client_ip) const {
  auto c = Verify(token);
  if (!c) return Fail(c.error());
  // The first failing check decides the error: a token wrong in both scope and path reports the
  // scope.
  if (!c->VerifyScopes(required)) return Fail(ErrUnauthorizedScope());
  if (!c->VerifyPath(path)) return Fail(ErrUnauthorizedPath());
  if (!c->VerifyClientIP(client_ip)) return Fail(ErrUnauthorizedClientIP());
  return {};
}

// ---- paths ------------------------------------------------------------------

namespace {

// Lexical cleaning: repeated slashes, "." and ".." resolved.
std::string CleanPath(std::string_view p) {
  // "/a//b/../c/" becomes "/a/c", and an empty path becomes ".". The parts are views into p and
  // are copied into the result at the end.
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // ".." removes the name before it. With no name left, it is dropped below the root, so
      // "/../x" is "/x", but kept in a relative path, so "../x" stays as it is.
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back(e);
      continue;
    }
    out.push_back(e);
  }
  std::string s = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  if (s.empty()) s = ".";
  return s;
}

}  // namespace

// Works on text alone and looks nothing up on disk. Both sides are cleaned first, so "/a/../b" is
// compared as "/b" and is not below "/a". An absolute path and a relative one never match.
bool IsEqualOrChildPath(std::string_view parent, std::string_view candidate) {
  std::string p = CleanPath(parent), c = CleanPath(candidate);
  if (p == c) return true;
  bool pa = p.front() == '/', ca = c.front() == '/';
  if (pa != ca) return false;
  // The relative path from parent to candidate starts with ".." unless the
  // candidate lies below the parent; "docs/..a" counts as outside too.
  std::string_view rest;
  // "." and "/" need branches of their own, because the general case expects a slash right after
  // the parent: for parent "/" and candidate "/a" it would find "a" at index 1 and refuse.
  if (p == ".") {
    rest = c;
  } else if (p == "/") {
    rest = std::string_view(c).substr(1);
  } else {
    // The slash test keeps siblings apart: "/ab" starts with "/a" but has "b" at index 2, while
    // "/a/b" passes and leaves "b" as the rest.
    if (c.size() <= p.size() || c.compare(0, p.size(), p) != 0 || c[p.size()] != '/') return false;
    rest = std::string_view(c).substr(p.size() + 1);
  }
  return rest.rfind("..", 0) != 0;
}

// ---- signed-date query ------------------------------------------------------

std::string FormatCompactUTC(TimePoint t) {
  std::time_t s = static_cast<std::time_t>(Seconds(t));
  std::tm tm{};
  // gmtime_r counts years from 1900 and months from 0, hence the additions below. 90061 seconds
  // after the epoch gives "19700102T010101Z".
  gmtime_r(&s, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

Result<TimePoint> ParseCompactUTC(std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("parsing time \"{}\" as \"20060102T150405Z\": cannot parse", text)); };
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return bad();
  // Each field must use its full width, so "1x" as a month fails although from_chars would accept
  // the 1.
  auto num = [&](std::size_t at, std::size_t n, int& out) {
    auto [p, ec] = std::from_chars(text.data() + at, text.data() + at + n, out);
    return ec == std::errc() && p == text.data() + at + n;
  };
  int y, mo, d, h, mi, s;
  if (!num(0, 4, y) || !num(4, 2, mo) || !num(6, 2, d) || !num(9, 2, h) || !num(11, 2, mi) || !num(13, 2, s))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return bad();
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // The test above allows day 31 in any month; this one knows the calendar and refuses "20230229"
  // or "20230431".
  if (!ymd.ok()) return bad();
  return TimePoint(sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(s));
}

// Writes the parameter pair that SignedURL::New reads back. The validity is cut to whole seconds,
// so 90.5 s becomes "90".
std::vector<std::pair<std::string, std::string>> NorvaneQuery(TimePoint date, Duration validity) {
  return {{"X-Norvane-Date", FormatCompactUTC(date)},
          {"X-Norvane-Expires", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(validity).count())}};
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  // A stable sort keeps repeated keys in the order they were given, so the same list always gives
  // the same text.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto escape = [](std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Bytes are taken as unsigned so that those above 127 stay valid for isalnum and as table
    // indexes. "/" is 0x2F and becomes "%2F"; a space becomes "+".
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    escape(out, k);
    out += '=';
    escape(out, v);
  }
  return out;
}

// ---- signed URL expiry ------------------------------------------------------

Result<SignedURL> SignedURL::New(std::string_view text) {
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return Fail(fmt::format("parse \"{}\": {}", text, u.error().message()));
  // A missing parameter reads as empty text, which ParseCompactUTC refuses, so absent and
  // malformed dates take the same path.
  auto first = [](boost::urls::params_view ps, std::string_view key) {
    auto it = ps.find(key);
    return it == ps.end() ? std::string() : std::string((*it).value);
  };
  SignedURL out;
  Error last;
  static const std::pair<const char*, const char*> kFamilies[] = {
      {"X-Amz-Date", "X-Amz-Expires"}, {"X-Norvane-Date", "X-Norvane-Expires"}, {"X-Goog-Date", "X-Goog-Expires"}};
  // Families are tried in order and the first one with a readable date decides, even if a later
  // one is present too.
  for (auto [date_key, dur_key] : kFamilies) {
    auto t = ParseCompactUTC(first(u->params(), date_key));
    if (!t) {
      last = t.error();
      continue;
    }
    std::string d = first(u->params(), dur_key);
    std::int64_t secs = 0;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), secs);
    // The duration counts only if the whole text is a number; otherwise the date itself is the
    // expiry. A date of 20240101T000000Z with "900" expires at 20240101T001500Z.
    if (!d.empty() && ec == std::errc() && p == d.data() + d.size()) *t += std::chrono::seconds(secs);
    out.expiry_ = *t;
    return out;
  }
  // Azure-style: the expiry "se" inside the query carried in "sp".
  std::string sp = first(u->params(), "sp");
  // The leading "?" makes the carried text parse as a query. The parsed view borrows this string,
  // so it has to be a named variable that outlives inner. If the text does not parse, se stays
  // empty and the date error is returned.
  std::string inner_text = "?" + sp;
  auto inner = boost::urls::parse_uri_reference(inner_text);
  std::string se;
  if (inner) se = first(inner->params(), "se");
  auto t = ParseCompactUTC(se);
  if (!t) return Fail(t.error());
  out.expiry_ = *t;
  (void)last;
  return out;
}

// The second value says whether at least margin is left: with 30 s to go, a margin of 30 s gives
// true and 31 s false. After the expiry the first value is negative. Without an expiry the result
// is zero and false.
std::pair<Duration, bool> SignedURL::Valid(Duration margin, TimePoint now) const {
  if (!expiry_) return {Duration::zero(), false};
  Duration left = *expiry_ - now;
  return {left, left >= margin};
}

// ---- base64url --------------------------------------------------------------

std::string Base64URLEncode(std::span<const std::uint8_t> data) {
  std::string out;
  // The exact length without padding: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One leftover byte gives two characters and two give three, with the missing low bits as zeros.
  // The single byte 0xFF becomes "_w": the top six bits are 63, and the last two followed by four
  // zeros are 48.
  if (std::size_t rest = data.size() - i; rest) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    if (rest == 2) out += kB64[(v >> 6) & 63];
  }
  return out;
}

// The strict inverse of Base64URLEncode. "_w" decodes to 0xFF with four zero bits over, while "_x"
// would give the same byte with 0001 over and is refused. Empty text decodes to no bytes.
Result<std::vector<std::uint8_t>> Base64URLDecode(std::string_view text) {
  // One character beyond a group of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail("illegal base64url data: bad length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = B64Value(c);
    if (v < 0) return Fail("illegal base64url data: bad character");
    // Old bits simply shift out at the top of acc. At most 12 bits are pending at a time, so 32
    // are enough for text of any length.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, so each text has exactly one decoding.
  if (bits && (acc & ((1u << bits) - 1)) != 0) return Fail("illegal base64url data: trailing bits");
  return out;
}

}  // namespace norvane::utils::token
