// The TLS side of a QUIC connection: the certificate credentials an
// endpoint gives its sessions, and each connection's GnuTLS session with
// the libp2p check of the peer's certificate.

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <map>
#include <mutex>
#include <vector>

#include "p2p/quic/quic_internal.hpp"

namespace norvane::p2p::quic {

namespace {

constexpr const char* kTlsPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

}  // namespace

Result<std::shared_ptr<TlsCreds>> MakeCreds(const Ed25519PrivateKey& identity, const QuicOptions& opts) {
  auto now = opts.wall_clock ? opts.wall_clock() : std::chrono::system_clock::now();
  auto id = TlsIdentity::Make(identity, now);
  if (!id) return Fail(id.error());
  auto c = std::make_shared<TlsCreds>();
  if (gnutls_certificate_allocate_credentials(&c->cred) != 0) return Fail("quic: no TLS credentials");
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(id->CertPem().data())),
                      static_cast<unsigned>(id->CertPem().size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(id->KeyPem().data())),
                     static_cast<unsigned>(id->KeyPem().size())};
  if (int rv = gnutls_certificate_set_x509_key_mem(c->cred, &cert, &key, GNUTLS_X509_FMT_PEM); rv < 0)
    return Fail(Error::Format("quic: loading our certificate: {}", gnutls_strerror(rv)));
  return c;
}

// Dialers reuse one certificate per identity for an hour (it is valid far
// longer): making one costs a P-256 key and two signatures, more than the
// rest of a dial's cryptography together. Credentials are read-only once
// built and shared by sessions on any thread.
Result<std::shared_ptr<TlsCreds>> DialCreds(const Ed25519PrivateKey& identity, const QuicOptions& opts) {
  // An injected wall clock (tests) gets certificates of its own time.
  if (opts.wall_clock) return MakeCreds(identity, opts);
  struct Entry {
    std::shared_ptr<TlsCreds> creds;
    std::chrono::steady_clock::time_point made;
  };
  static std::mutex mu;
  static std::map<std::vector<std::uint8_t>, Entry> cache;
  constexpr auto kReuse = std::chrono::hours(1);
  constexpr std::size_t kMaxIdentities = 8;
  auto now = std::chrono::steady_clock::now();
  auto key = identity.PublicKey().ToProtobuf();
  std::lock_guard lk(mu);
  if (auto it = cache.find(key); it != cache.end() && now - it->second.made < kReuse) return it->second.creds;
  auto c = MakeCreds(identity, opts);
  if (!c) return c;
  if (cache.size() >= kMaxIdentities) cache.clear();
  cache[std::move(key)] = Entry{*c, now};
  return c;
}

Result<void> QuicConn::InitTls() {
  unsigned flags = (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS;
  // One key share (X25519, which every libp2p stack speaks) instead of
  // GnuTLS's default two: a P-256 key less per dial. A peer without X25519
  // still works, one round trip later (HelloRetryRequest).
  if (!server_) flags |= GNUTLS_KEY_SHARE_TOP;
  if (gnutls_init(&tls_, flags) != 0) return Fail("quic: TLS session");
  if (gnutls_priority_set_direct(tls_, kTlsPriority, nullptr) != 0) return Fail("quic: TLS priorities");
  int rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                   : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return Fail("quic: TLS session for QUIC");
  ref_.get_conn = GetConn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ep_->Creds()) != 0) return Fail("quic: TLS credentials");
  gnutls_session_set_verify_function(tls_, VerifyPeer);
  // Mutual authentication: a client without a certificate is refused.
  if (server_) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kLibp2pTlsAlpn.data())),
                      static_cast<unsigned>(kLibp2pTlsAlpn.size())};
  if (gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return Fail("quic: ALPN");
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (opts_.keepalive_interval.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, Ns(opts_.keepalive_interval));
  return utils::Ok();
}

int QuicConn::VerifyPeer(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  auto* c = static_cast<QuicConn*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  std::vector<std::span<const std::uint8_t>> chain;
  for (unsigned i = 0; certs && i < n; ++i) chain.emplace_back(certs[i].data, certs[i].size);
  auto now = c->opts_.wall_clock ? c->opts_.wall_clock() : std::chrono::system_clock::now();
  // One memory for the process: endpoints keep their certificates, so a
  // peer seen before is recognised by its certificate's bytes.
  static PeerCertificateCache known;
  auto r = known.Verify(chain, now);
  if (!r) {
    c->verify_error_ = r.error();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (c->expected_ && r->id != *c->expected_) {
    c->verify_error_ =
        Error::Format("peer id mismatch: expected {}, the peer is {}", c->expected_->ToString(), r->id.ToString());
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  c->peer_ = std::move(*r);
  return 0;
}

}  // namespace norvane::p2p::quic
