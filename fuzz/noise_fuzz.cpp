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

boost::asio::awaitable<void> ReadAll(NoiseStream* s) {
  std::vector<std::uint8_t> buf(70000);
  for (int i = 0; i < 100000; ++i) {
    auto n = co_await s->ReadSome(buf);
    if (!n || *n == 0) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  // Message 1 to a responder.
  {
    auto r = Make(false);
    if (r.ReadMessage(in)) (void)r.WriteMessage();
  }
  // Message 2 to an initiator.
  {
    auto i = Make(true);
    (void)i.WriteMessage();
    (void)i.ReadMessage(in);
  }
  // Message 3 to a responder after a genuine exchange.
  {
    auto i = Make(true);
    auto r = Make(false);
    auto m1 = i.WriteMessage();
    (void)r.ReadMessage(*m1);
    auto m2 = r.WriteMessage();
    (void)i.ReadMessage(*m2);
    if (r.ReadMessage(in)) (void)r.Finish();
  }
  // Transport frames on a secured stream.
  {
    auto i = Make(true);
    auto r = Make(false);
    auto m1 = i.WriteMessage();
    (void)r.ReadMessage(*m1);
    auto m2 = r.WriteMessage();
    (void)i.ReadMessage(*m2);
    auto m3 = i.WriteMessage();
    (void)r.ReadMessage(*m3);
    auto keys = r.Finish();
    if (!keys) __builtin_trap();
    boost::asio::io_context io;
    auto raw = std::make_unique<fuzz::InputStream>(io, data, size);
    NoiseStream s(std::move(raw), std::move(*keys));
    boost::asio::co_spawn(io, ReadAll(&s), boost::asio::detached);
    io.run();
  }
  return 0;
}
