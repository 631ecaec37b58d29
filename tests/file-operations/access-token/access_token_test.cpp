// File access tokens: our signer and verifier against PyJWT (an independent
// JWS implementation), a table of forgeries, and the time, scope, path and
// query rules.

#include "file-operations/access-token/access_token.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace tok = norvane::utils::token;
namespace bj = boost::json;
using namespace std::chrono_literals;
using norvane::utils::TimePoint;

namespace {

// Seed 0x07 repeated: the same key the Python side derives.
std::array<std::uint8_t, 32> Seed() {
  std::array<std::uint8_t, 32> s{};
  s.fill(7);
  return s;
}

tok::FileAccessToken Signer(tok::FileAccessToken::ClockFn clock = {}) {
  auto s = Seed();
  auto t = tok::FileAccessToken::FromPrivateKey(s, std::move(clock));
  EXPECT_TRUE(t.has_value());
  return *t;
}

// Runs a Python program under /usr/bin/python3 with args; returns stdout.
std::string RunPython(const std::string& program, const std::string& arg = "") {
  char path[] = "/tmp/norvane-pyjwt-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << program;
  std::string cmd = std::string("/usr/bin/python3 ") + path + " '" + arg + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << out;
  }
  std::remove(path);
  return out;
}

constexpr const char* kPyKey = R"(
import sys, json, time, jwt
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
priv = Ed25519PrivateKey.from_private_bytes(bytes([7]*32))
pub = priv.public_key()
other = Ed25519PrivateKey.from_private_bytes(bytes([9]*32))
now = int(time.time())
)";

TimePoint FixedNow() { return TimePoint(std::chrono::seconds(1709647629)); }  // 2024-03-05 14:07:09 UTC

}  // namespace

TEST(AccessToken, OursVerifyWithPyJWT) {
  auto signer = Signer();
  auto t = signer.CreateFileAccessToken(norvane::utils::Clock::now(), 180s, 0s,
                                        {"norvane_agent", "read", "file"}, {"site1/a b.txt", 42, 7}, "10.0.0.5",
                                        "0123456789abcde");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  std::string out = RunPython(std::string(kPyKey) + R"(
c = jwt.decode(sys.argv[1], pub, algorithms=["EdDSA"], audience="10.0.0.5")
h = jwt.get_unverified_header(sys.argv[1])
assert c["exp"] - c["iat"] == 180, c
print(json.dumps({"alg": h["alg"], "scp": c["scp"], "path": c["path"], "sid": c["sid"], "rid": c["rid"], "jti": c["jti"], "aud": c["aud"]}, sort_keys=True))
)",
                              *t);
  EXPECT_EQ(out,
            "{\"alg\": \"EdDSA\", \"aud\": [\"10.0.0.5\"], \"jti\": \"0123456789abcde\", \"path\": \"site1/a b.txt\", "
            "\"rid\": 7, \"scp\": \"norvane_agent:read:file\", \"sid\": 42}\n");
}

// The transfer mark and the signed answer type, written by us and read by
// PyJWT, and written by PyJWT and read by us.
TEST(AccessToken, TransferTokensBothWays) {
  auto signer = Signer();
  auto t = signer.CreateTransferToken(norvane::utils::Clock::now(), 600s, {"norvane_agent", "read", "file"},
                                      {"a.csv", 1, 2}, "", "0123456789abcde",
                                      {tok::kTransferPublic, "text/csv", "inline"});
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  std::string out = RunPython(std::string(kPyKey) + R"(
c = jwt.decode(sys.argv[1], pub, algorithms=["EdDSA"])
assert c["exp"] - c["iat"] == 600, c
print(json.dumps({k: c[k] for k in ("transfer", "content_type", "content_disposition", "path")}, sort_keys=True))
)",
                              *t);
  EXPECT_EQ(out,
            "{\"content_disposition\": \"inline\", \"content_type\": \"text/csv\", \"path\": \"a.csv\", "
            "\"transfer\": \"public\"}\n");
  auto mine = signer.Verify(*t);
  ASSERT_TRUE(mine.has_value());
  EXPECT_TRUE(mine->IsTransfer());
  EXPECT_EQ(signer.CreateTransferToken(norvane::utils::Clock::now(), 60s, {}, {}, "", "", {"other", "", ""})
                .error()
                .Message(),
            "unknown transfer token kind other");
  // Job session tokens carry no mark.
  auto job = signer.CreateFileAccessToken(norvane::utils::Clock::now(), 60s, 0s, {"norvane_agent", "read", "file"},
                                          {"a", 0, 0}, "", "");
  EXPECT_FALSE(signer.Verify(*job)->IsTransfer());

  std::string theirs = RunPython(std::string(kPyKey) + R"(
print(jwt.encode({"scp": "norvane_agent:read:file", "path": "b", "sid": 0, "rid": 0, "iat": now, "exp": now + 60,
                  "transfer": "internal", "content_type": "image/png", "content_disposition": ""}, priv, algorithm="EdDSA"), end="")
)");
  auto read = signer.Verify(theirs);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(read->transfer, "internal");
  EXPECT_EQ(read->content_type, "image/png");
}

TEST(AccessToken, PyJWTTokensAndForgeries) {
  // Every token is made by PyJWT; only "good" and "iat_ahead_10" may pass.
  std::string out = RunPython(std::string(kPyKey) + R"(
import base64
claims = {"scp": "norvane_agent:read:file", "path": "docs", "sid": 1, "rid": 2, "jti": "abc", "iat": now, "exp": now + 180}
good = jwt.encode(claims, priv, algorithm="EdDSA")
h, p, s = good.split(".")
def b64(d): return base64.urlsafe_b64encode(json.dumps(d).encode()).rstrip(b"=").decode()
changed = h + "." + b64(dict(claims, path="/")) + "." + s
raw_pub = pub.public_bytes_raw() if hasattr(pub, "public_bytes_raw") else pub.public_bytes(__import__("cryptography.hazmat.primitives.serialization", fromlist=["x"]).Encoding.Raw, __import__("cryptography.hazmat.primitives.serialization", fromlist=["x"]).PublicFormat.Raw)
hs = b64({"alg": "HS256", "typ": "JWT"}) + "." + p
import hmac, hashlib
hs += "." + base64.urlsafe_b64encode(hmac.new(raw_pub, hs.encode(), hashlib.sha256).digest()).rstrip(b"=").decode()
none = b64({"alg": "none", "typ": "JWT"}) + "." + p + "."
rs = b64({"alg": "RS256", "typ": "JWT"}) + "." + p + "." + s
crit = jwt.encode(claims, priv, algorithm="EdDSA", headers={"crit": ["exp"], "b64": True})
# Rightly signed, but its header does not start with "{": a JWS header is a
# JSON object, and this signing input is what a nonce "IHsi..." looks like.
blank = base64.urlsafe_b64encode(b' {"alg":"EdDSA","typ":"JWT"}').rstrip(b"=").decode() + "." + p
blank += "." + base64.urlsafe_b64encode(priv.sign(blank.encode())).rstrip(b"=").decode()
out = {
  "good": good,
  "iat_ahead_10": jwt.encode(dict(claims, iat=now + 10), priv, algorithm="EdDSA"),
  "payload_changed": changed,
  "none": none,
  "hs256_public_key_secret": hs,
  "rs256": rs,
  "signature_cut": h + "." + p + "." + s[:-4],
  "no_signature": h + "." + p + ".",
  "four_segments": good + "." + s,
  "kid_elsewhere": jwt.encode(claims, other, algorithm="EdDSA", headers={"kid": "other", "jku": "https://evil/jwks"}),
  "crit": crit,
  "no_exp": jwt.encode({k: v for k, v in claims.items() if k != "exp"}, priv, algorithm="EdDSA"),
  # Well past the 30 s leeway: the table is made and read seconds apart on a
  # loaded machine (the exact edge is tested with an injected clock).
  "iat_ahead_90": jwt.encode(dict(claims, iat=now + 90), priv, algorithm="EdDSA"),
  "nbf_ahead": jwt.encode(dict(claims, nbf=now + 60), priv, algorithm="EdDSA"),
  "expired": jwt.encode(dict(claims, iat=now - 200, exp=now - 20), priv, algorithm="EdDSA"),
  "scp_two_parts": jwt.encode(dict(claims, scp="norvane_agent:read"), priv, algorithm="EdDSA"),
  "sid_string": jwt.encode(dict(claims, sid="1"), priv, algorithm="EdDSA"),
  "padded": good + "==",
  # Dates past what a time point holds (year 2262) must not wrap into the past.
  "nbf_year_2603": jwt.encode(dict(claims, nbf=20000000000), priv, algorithm="EdDSA"),
  "nbf_year_2603_float": jwt.encode(dict(claims, nbf=2.0e10), priv, algorithm="EdDSA"),
  "exp_uint64": jwt.encode(dict(claims, exp=18446744073709551615), priv, algorithm="EdDSA"),
  "exp_int64_max": jwt.encode(dict(claims, exp=9223372036854775807), priv, algorithm="EdDSA"),
  "exp_float_huge": jwt.encode(dict(claims, exp=1e300), priv, algorithm="EdDSA"),
  "iat_negative_huge": jwt.encode(dict(claims, iat=-9223372036854775807), priv, algorithm="EdDSA"),
  "transfer_mark_unknown": jwt.encode(dict(claims, transfer="everything"), priv, algorithm="EdDSA"),
  "header_starts_with_blank": blank,
}
print(json.dumps(out))
)");
  auto parsed = bj::parse(out);
  auto signer = Signer();
  for (const auto& kv : parsed.as_object()) {
    std::string name(kv.key());
    std::string token(kv.value().as_string());
    auto r = signer.Verify(token);
    if (name == "good" || name == "iat_ahead_10") {
      ASSERT_TRUE(r.has_value()) << name << ": " << r.error().Message();
      EXPECT_EQ(r->metadata.path, "docs");
      EXPECT_EQ(r->scope.String(), "norvane_agent:read:file");
      if (name == "iat_ahead_10") {
        EXPECT_LT(*r->issued_at, norvane::utils::Clock::now());
      }
      continue;
    }
    ASSERT_FALSE(r.has_value()) << name << " was accepted";
    std::string msg = r.error().Message();
    EXPECT_EQ(msg.substr(0, msg.find('\n')), "invalid access token") << name << ": " << msg;
    EXPECT_TRUE(r.error().Is(tok::ErrInvalidAccessToken())) << name;
    if (name == "no_exp") {
      EXPECT_NE(msg.find("token has no expiry"), std::string::npos) << msg;
    }
  }
}

TEST(AccessToken, TimesAgainstInjectedClock) {
  TimePoint now = FixedNow() + 400ms;
  auto signer = Signer([&] { return now; });
  auto t = signer.CreateFileAccessToken(now, 180s, 0s, {"norvane_agent", "read", "file"}, {"a", 0, 0}, "", "");
  ASSERT_TRUE(t.has_value());
  now = FixedNow() + 179s + 999ms;
  EXPECT_TRUE(signer.Verify(*t).has_value());
  now = FixedNow() + 180s;
  EXPECT_FALSE(signer.Verify(*t).has_value());

  // An issuer whose clock runs ahead: 10 s is tolerated when the signature
  // holds (iat is moved back), 31 s is not.
  struct Case {
    std::chrono::seconds ahead;
    bool ok;
  };
  for (Case c : {Case{10s, true}, Case{29s, true}, Case{31s, false}}) {
    now = FixedNow();
    tok::ScopedClaims claims;
    claims.scope = {"norvane_agent", "read", "file"};
    claims.issued_at = FixedNow() + c.ahead;
    claims.expires_at = FixedNow() + 300s;
    auto ahead = signer.Sign(claims);
    ASSERT_TRUE(ahead.has_value());
    auto r = signer.Verify(*ahead);
    EXPECT_EQ(r.has_value(), c.ok) << c.ahead.count();
    if (r) {
      EXPECT_EQ(*r->issued_at, FixedNow() + c.ahead - 30s);
    }
    // The same token with a broken signature never benefits from the leeway.
    std::string broken = *ahead;
    broken[broken.size() - 2] = broken[broken.size() - 2] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(signer.Verify(broken).has_value());
  }
  EXPECT_EQ(signer.Verify("").error().Message(), "access token is empty");
}

TEST(AccessToken, ScopePathAndClientAddress) {
  auto signer = Signer();
  auto issue = [&](std::string resource, std::string action, std::string ip) {
    return *signer.CreateFileAccessToken(norvane::utils::Clock::now(), 60s, 0s, {"norvane_agent", action, resource},
                                         {"docs", 0, 0}, ip, "");
  };
  tok::Scope any_read{"", "read", ""};
  EXPECT_TRUE(signer.ValidateRequest(issue("file", "read", ""), any_read, "1.2.3.4").has_value());
  EXPECT_TRUE(signer.ValidateRequest(issue("directory", "read", ""), any_read, "").has_value());
  EXPECT_EQ(signer.ValidateRequest(issue("file", "write", ""), any_read, "").error().Message(), "unauthorized scope");
  EXPECT_TRUE(signer.ValidateRequest(issue("file", "read", "10.0.0.5"), any_read, "10.0.0.5").has_value());
  EXPECT_EQ(signer.ValidateRequest(issue("file", "read", "10.0.0.5"), any_read, "10.0.0.6").error().Message(),
            "unauthorized client ip");
  EXPECT_TRUE(signer.Validate(issue("file", "read", ""), "docs/a/b.txt", any_read, "").has_value());
  EXPECT_EQ(signer.Validate(issue("file", "read", ""), "docs2/a", any_read, "").error().Message(),
            "unauthorized path");

  struct Case {
    const char* parent;
    const char* candidate;
    bool inside;
  };
  for (Case c : {Case{"docs", "docs/a/b.txt", true}, Case{"docs", "docs", true}, Case{"docs", "docs/", true},
                 Case{"docs", "docs/../etc", false}, Case{"docs", "/docs/a", false}, Case{"docs", "docs2/a", false},
                 Case{"docs", "..docs", false}, Case{"docs", "docs/..a", false}, Case{".", "a", true},
                 Case{".", "../a", false}, Case{"/", "/etc", true}, Case{"a/b", "a/b/./c", true},
                 Case{"a/b", "a/b/c/../../x", false}})
    EXPECT_EQ(tok::IsEqualOrChildPath(c.parent, c.candidate), c.inside) << c.parent << " " << c.candidate;
}

TEST(AccessToken, SignedDateQueryAndExpiryReader) {
  auto q = tok::NorvaneQuery(FixedNow() + 600ms, 180s);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"X-Norvane-Date", "20240305T140709Z"}));
  EXPECT_EQ(q[1].second, "180");
  EXPECT_EQ(tok::NorvaneQuery(FixedNow(), 1900ms)[1].second, "1");
  q.emplace_back("content_type", "text/csv");
  q.emplace_back("content_disposition", "");
  EXPECT_EQ(tok::EncodeQuery(q),
            "X-Norvane-Date=20240305T140709Z&X-Norvane-Expires=180&content_disposition=&content_type=text%2Fcsv");

  struct Case {
    const char* url;
    std::optional<TimePoint> expiry;
  };
  for (Case c : {Case{"https://h/x?X-Norvane-Date=20240305T140709Z&X-Norvane-Expires=180", FixedNow() + 180s},
                 Case{"https://h/x?X-Norvane-Date=20240305T140709Z", FixedNow()},
                 Case{"https://h/x?X-Amz-Date=20240305T140709Z&X-Amz-Expires=60&X-Norvane-Date=20240305T140709Z",
                      FixedNow() + 60s},
                 Case{"https://h/x?sp=se%3D20240305T140709Z", FixedNow()}, Case{"https://h/x?a=b", std::nullopt}}) {
    auto r = tok::SignedURL::New(c.url);
    EXPECT_EQ(r.has_value(), c.expiry.has_value()) << c.url;
    if (r && c.expiry) {
      EXPECT_EQ(r->Expiry(), c.expiry) << c.url;
    }
  }
  auto s = tok::SignedURL::New("https://h/x?X-Norvane-Date=20240305T140709Z&X-Norvane-Expires=180");
  EXPECT_TRUE(s->Valid(60s, FixedNow() + 100s).second);
  EXPECT_FALSE(s->Valid(60s, FixedNow() + 150s).second);
  EXPECT_FALSE(tok::Scope::Parse("\"a:b\"").has_value());
}
