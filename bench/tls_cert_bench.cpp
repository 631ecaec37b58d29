// The libp2p TLS certificate check that every QUIC handshake runs on the
// peer's certificate, against its floor: the two signature checks it cannot
// avoid (the ECDSA P-256 self-signature and the host key's Ed25519
// signature over the certificate key), done with the same OpenSSL build.
// A second verification of the same certificate shows what repeat
// connections from one peer cost.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>

#include "p2p/keys.hpp"
#include "p2p/tls_cert.hpp"

using namespace norvane::p2p;

namespace {

struct Fixture {
  Fixture() {
    auto host = Ed25519PrivateKey::Generate();
    auto id = TlsIdentity::Make(*host, std::chrono::system_clock::now());
    der = id->CertDer();
    const unsigned char* p = der.data();
    x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    msg.assign(64, 1);
    sig = *host->Sign(msg);
    pub = host->PublicKey();
  }
  ~Fixture() { X509_free(x509); }
  std::vector<std::uint8_t> der;
  X509* x509 = nullptr;
  std::vector<std::uint8_t> msg, sig;
  PublicKey pub;
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_FloorEcdsaP256SelfSignature(benchmark::State& state) {
  auto& f = F();
  EVP_PKEY* key = X509_get0_pubkey(f.x509);
  for (auto _ : state) benchmark::DoNotOptimize(X509_verify(f.x509, key));
}
BENCHMARK(BM_FloorEcdsaP256SelfSignature);

void BM_FloorEd25519Verify(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.pub.Verify(f.msg, f.sig));
}
BENCHMARK(BM_FloorEd25519Verify);

void BM_VerifyPeerCertificate(benchmark::State& state) {
  auto& f = F();
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto r = VerifyPeerCertificate(f.der, now);
    if (!r) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VerifyPeerCertificate);

void BM_ParseCertificateOnly(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    const unsigned char* p = f.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(f.der.size()));
    benchmark::DoNotOptimize(x);
    X509_free(x);
  }
}
BENCHMARK(BM_ParseCertificateOnly);

}  // namespace

BENCHMARK_MAIN();
