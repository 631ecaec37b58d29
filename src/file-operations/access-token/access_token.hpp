#pragma once
// File access tokens: short-lived grants for one action on one path below
// the agent's root, optionally bound to one client address, carried as
// compact JWS signed with EdDSA over Ed25519 (RFC 8037).
//
// The verifier trusts nothing the token says about how to check it: the
// algorithm is pinned to EdDSA with our own key, the header's key pointers
// ("kid", "jwk", "jku", "x5u") are ignored, "crit" is refused, and a token
// must carry an expiry. Verification yields claims only on success, so no
// caller can act on claims that came with an error.
//
// The client address given to ValidateRequest / Validate must be the
// router's trusted client address of the request, never a raw header.
//
// Threading: a FileAccessToken is immutable after construction; every
// operation may run on any number of threads at once.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"
#include "utils/time.hpp"

namespace norvane::utils::token {

// What a token allows: client name (server type), action, resource. Empty
// parts of a required scope accept any value.
struct Scope {
  std::string client_name;
  std::string action;    // "read"
  std::string resource;  // "file" or "directory"

  bool IsDir() const { return resource == "directory"; }
  // "norvane_agent:read:file".
  std::string String() const { return client_name + ":" + action + ":" + resource; }
  // Three colon-separated parts; else "invalid scope: <text>".
  static Result<Scope> Parse(std::string_view text);
};

// Where the grant applies and to whom it is accounted.
struct ScopeMetadata {
  std::string path;  // relative to the agent's root
  std::int64_t site_id = 0;
  std::int64_t remote_server_id = 0;
};

// The tokens the agent issues for its own transfer routes carry the claim
// "transfer" ("public" for the URL handed to the user, "internal" for the
// service's own): the service's job session tokens never do. So a download
// token cannot open a job session, and a job token fetches nothing through
// the download route. Transfer tokens also sign the answer's type and
// disposition, so whoever holds a URL cannot change how a browser shows it.
inline constexpr std::string_view kTransferPublic = "public";
inline constexpr std::string_view kTransferInternal = "internal";

// The latest NumericDate accepted (2200-01-01T00:00:00Z): later dates do not
// fit a time point, and no token of ours lives that long.
inline constexpr std::int64_t kMaxNumericDate = 7258118400;

// The payload of a token (times in whole seconds).
struct ScopedClaims {
  std::string issuer;
  std::string subject;
  std::vector<std::string> audience;  // client addresses the token is bound to
  std::optional<TimePoint> expires_at;
  std::optional<TimePoint> not_before;
  std::optional<TimePoint> issued_at;
  std::string id;  // jti
  Scope scope;
  ScopeMetadata metadata;
  std::string transfer;  // "" (a job session token), kTransferPublic or kTransferInternal
  std::string content_type;
  std::string content_disposition;

  bool IsTransfer() const { return !transfer.empty(); }
  // Each part of required is empty or equal to ours.
  bool VerifyScopes(const Scope& required) const;
  // The path equals ours or lies below it.
  bool VerifyPath(std::string_view path) const;
  // Not bound, or client_ip is one of the bound addresses.
  bool VerifyClientIP(std::string_view client_ip) const;

  // The payload object in its wire order.
  std::string ToJSONText() const;
};

// "invalid access token": the first line of every verification failure.
const Error& ErrInvalidAccessToken();
// "access token is empty".
const Error& ErrAccessTokenEmpty();
const Error& ErrUnauthorizedScope();     // "unauthorized scope"
const Error& ErrUnauthorizedPath();      // "unauthorized path"
const Error& ErrUnauthorizedClientIP();  // "unauthorized client ip"

// How far ahead of our clock an issuer's "iat" may be.
inline constexpr std::chrono::seconds kIssuedAtLeeway{30};

class FileAccessToken {
 public:
  using ClockFn = std::function<TimePoint()>;

  // key: a 32-byte Ed25519 seed, or 64 bytes (seed then public key, checked
  // against the seed). Anything else fails with "private key is not an
  // Ed25519 private key - <size> bytes".
  static Result<FileAccessToken> FromPrivateKey(std::span<const std::uint8_t> key, ClockFn clock = {});

  // Signs a token: exp = issued_at + expires_in, iat = now + issue_in, both
  // truncated to whole seconds; aud = [client_ip] when given; jti = id (a new
  // UUID when empty).
  Result<std::string> CreateFileAccessToken(TimePoint issued_at, Duration expires_in, Duration issue_in,
                                            const Scope& scope, const ScopeMetadata& metadata,
                                            std::string_view client_ip, std::string_view id) const;
  // A token for one of our own transfer routes: CreateFileAccessToken's
  // claims plus the transfer mark (kTransferPublic or kTransferInternal) and
  // the answer's content type and disposition.
  struct TransferGrant {
    std::string_view kind;
    std::string_view content_type;
    std::string_view content_disposition;
  };
  Result<std::string> CreateTransferToken(TimePoint issued_at, Duration expires_in, const Scope& scope,
                                          const ScopeMetadata& metadata, std::string_view client_ip,
                                          std::string_view id, const TransferGrant& grant) const;
  // Signs arbitrary claims (tests and development tokens). Missing iat and
  // exp are filled in from now.
  Result<std::string> Sign(ScopedClaims claims, Duration expires_in = {}, Duration issue_in = {}) const;

  // Checks form, algorithm, signature and times. Failures are
  // "invalid access token" joined with the reason ("access token is empty"
  // for an empty text).
  Result<ScopedClaims> Verify(std::string_view token) const;
  Result<ScopedClaims> ParseFileAccessToken(std::string_view token) const { return Verify(token); }
  // Verify, then scope, then client address.
  Result<ScopedClaims> ValidateRequest(std::string_view token, const Scope& required,
                                       std::string_view client_ip) const;
  // Verify, then scope, path and client address.
  Result<void> Validate(std::string_view token, std::string_view path, const Scope& required,
                        std::string_view client_ip) const;

  const std::array<std::uint8_t, 32>& PublicKey() const { return pub_; }
  TimePoint Now() const { return clock_ ? clock_() : Clock::now(); }

 private:
  struct Keys;
  std::shared_ptr<const Keys> keys_;
  std::array<std::uint8_t, 32> pub_{};
  ClockFn clock_;
};

// The verifier on its own, for a public key (32 raw bytes).
Result<ScopedClaims> VerifyJwtEdDSA(std::string_view token, std::span<const std::uint8_t> public_key, TimePoint now);

// Lexical containment: the candidate is the parent or below it. Paths of
// different kinds (one absolute, one relative) never contain each other.
bool IsEqualOrChildPath(std::string_view parent, std::string_view candidate);

// The signed-date query: X-Norvane-Date (UTC, 20240305T140709Z) and
// X-Norvane-Expires (whole seconds, fraction dropped).
std::vector<std::pair<std::string, std::string>> NorvaneQuery(TimePoint date, Duration validity);
// "20240305T140709Z" and back.
std::string FormatCompactUTC(TimePoint t);
Result<TimePoint> ParseCompactUTC(std::string_view text);

// Encodes query parameters with keys sorted byte-wise (stable for equal
// keys), percent-encoding everything but unreserved characters.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params);

// The expiry of a signed URL: the first of the families
// X-Amz-Date/X-Amz-Expires, X-Norvane-Date/X-Norvane-Expires,
// X-Goog-Date/X-Goog-Expires, and "se" inside the "sp" parameter whose date
// parses. Fails with the last parse error when none does.
class SignedURL {
 public:
  static Result<SignedURL> New(std::string_view url);
  std::optional<TimePoint> Expiry() const { return expiry_; }
  // The time left and whether it is at least margin.
  std::pair<Duration, bool> Valid(Duration margin, TimePoint now) const;

 private:
  std::optional<TimePoint> expiry_;
};

// base64url without padding (strict: no padding, no other alphabet).
std::string Base64URLEncode(std::span<const std::uint8_t> data);
Result<std::vector<std::uint8_t>> Base64URLDecode(std::string_view text);

}  // namespace norvane::utils::token
