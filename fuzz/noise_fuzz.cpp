// Noise: handshake messages from a remote (as responder reading message 1,
// as initiator reading message 2, as responder reading message 3) and
// transport frames read by the secured stream.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_stream.hpp"
#include "p2p/noise.hpp"

using namespace norvane;
using namespace norvane::p2p;

namespace {

const Ed25519PrivateKey& Key(std::uint8_t fill) {
  static const Ed25519PrivateKey k1 = *Ed25519PrivateKey::FromSeed(std::vector<std::uint8_t>(32, 1));
  static const Ed25519PrivateKey k2 = *Ed25519PrivateKey::FromSeed(std::vector<std::uint8_t>(32, 2));
  return fill == 1 ? k1 : k2;
}

NoiseHandshake Make(bool initiator) {
  NoiseHandshake::Options o;
  o.initiator = initiator;
  std::array<std::uint8_t, 32> s{}, e{};
  s.fill(initiator ? 3 : 4);
  e.fill(initiator ? 5 : 6);
  o.static_private = s;
  o.ephemeral_private = e;
  return *NoiseHandshake::Create(Key(initiator ? 1 : 2), std::move(o));
}

boost::asio::awaitable<void> ReadAll(NoiseStream* s, std::vector<std::uint8_t>* buf) {
  for (int i = 0; i < 100000; ++i) {
    auto n = co_await s->ReadSome(*buf);
    if (!n || *n == 0) co_return;
  }
}

// The handshake states each input starts from, made once: the key
// agreements and signatures of the genuine messages before the fuzzed one
// are not redone per input (each input works on a clone).
struct Fixture {
  NoiseHandshake responder_fresh = Make(false);  // reads message 1
  NoiseHandshake initiator_sent1 = Make(true);   // reads message 2
  NoiseHandshake responder_sent2 = Make(false);  // reads message 3
  NoiseSessionKeys keys;                         // for transport frames
  boost::asio::io_context io;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(70000);

  Fixture() {
    (void)initiator_sent1.WriteMessage();
    auto i = Make(true);
    auto m1 = i.WriteMessage();
    (void)responder_sent2.ReadMessage(*m1);
    auto m2 = responder_sent2.WriteMessage();
    (void)i.ReadMessage(*m2);
    // A full genuine handshake for the transport keys.
    auto r = responder_sent2.Clone();
    auto m3 = i.WriteMessage();
    (void)r.ReadMessage(*m3);
    auto k = r.Finish();
    if (!k) __builtin_trap();
    keys = std::move(*k);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  std::span<const std::uint8_t> in(data, size);
  // Message 1 to a responder.
  {
    auto r = fx.responder_fresh.Clone();
    if (r.ReadMessage(in)) (void)r.WriteMessage();
  }
  // Message 2 to an initiator.
  {
    auto i = fx.initiator_sent1.Clone();
    (void)i.ReadMessage(in);
  }
  // Message 3 to a responder after a genuine exchange.
  {
    auto r = fx.responder_sent2.Clone();
    if (r.ReadMessage(in)) (void)r.Finish();
  }
  // Transport frames on a secured stream.
  {
    NoiseSessionKeys keys;
    keys.send = fx.keys.send.Clone();
    keys.recv = fx.keys.recv.Clone();
    keys.remote_peer = fx.keys.remote_peer;
    keys.remote_key = fx.keys.remote_key;
    auto raw = std::make_unique<fuzz::InputStream>(fx.io, data, size);
    NoiseStream s(std::move(raw), std::move(keys));
    boost::asio::co_spawn(fx.io, ReadAll(&s, &fx.buf), boost::asio::detached);
    fx.io.restart();
    fx.io.run();
  }
  return 0;
}
