// Memory of a listening host under two kinds of abuse, from raw clients in
// the same process (TCP + Noise + yamux of our own, which can misbehave):
//
//   ping-flood  64 MiB of yamux pings (5.6 million) sent without ever reading
//               the replies: peak RSS, and whether and when the host cut the
//               connection off.
//   disconnect  14 rounds of a 64 MiB download over "/libp2p-http" whose TCP
//               socket is destroyed (RST) after the first MiB: RSS after
//               each round, the peak, and the connections left.
//
// The baseline is the same process before the abuse (the host up, its 64 MiB
// answer body allocated).
//
//   p2p_abuse_bench [ping-flood|disconnect|all]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"
#include "p2p/host.hpp"
#include "p2p/libp2p_http.hpp"
#include "p2p/multistream.hpp"
#include "p2p/noise.hpp"
#include "p2p/tcp_transport.hpp"
#include "p2p/yamux.hpp"

namespace asio = boost::asio;
using namespace norvane;
using namespace norvane::p2p;
using utils::Result;

namespace {

double StatusMiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024.0;
  return 0;
}

// A raw connection: TCP, Noise as initiator, yamux selected; frames are ours
// to write on the returned stream.
asio::awaitable<Result<std::unique_ptr<NoiseStream>>> RawDial(asio::any_io_executor ex, Multiaddr addr, PeerId peer,
                                                              const Ed25519PrivateKey& key) {
  auto raw = co_await TcpDial(ex, addr, {}, std::chrono::milliseconds(5000));
  if (!raw) co_return utils::Fail(raw.error());
  const std::vector<std::string> noise{std::string(kNoiseProtocolId)};
  if (auto s = co_await SelectProtocol(**raw, noise); !s) co_return utils::Fail(s.error());
  std::optional<PeerId> expected = peer;
  auto sec = co_await NoiseSecureOutbound(std::move(*raw), key, expected);
  if (!sec) co_return utils::Fail(sec.error());
  const std::vector<std::string> mux{std::string(kYamuxProtocolId)};
  if (auto s = co_await SelectProtocol(**sec, mux); !s) co_return utils::Fail(s.error());
  co_return std::move(*sec);
}

struct Server {
  asio::io_context io;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  HostPtr host;
  http::Router router;
  std::unique_ptr<http::Server> http;
  std::shared_ptr<StreamListener> listener;
  std::vector<std::uint8_t> body = std::vector<std::uint8_t>(64 << 20, 'x');

  Server() {
    guard.emplace(io.get_executor());
    HostOptions o;
    o.listen_addrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    host = *Host::Create(io.get_executor(), o);
    router.GET("/download", [this](http::Exchange& ex) -> asio::awaitable<void> {
      ex.Header("Content-Length", std::to_string(body.size()));
      ex.Status(200);
      (void)co_await ex.Writer().Write(std::span<const std::uint8_t>(body));
    });
    http = std::make_unique<http::Server>(io.get_executor(), router);
    listener = StreamListener::Listen(host);
    asio::co_spawn(io, http->Serve(listener), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Server() {
    listener->Close();
    http->Close();
    host->Close();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <typename T>
  T Run(asio::awaitable<T> aw) {
    return asio::co_spawn(io, std::move(aw), asio::use_future).get();
  }
};

void PingFlood(Server& srv, const Ed25519PrivateKey& key) {
  std::printf("ping-flood: before        RSS %7.1f MiB\n", StatusMiB("VmRSS:"));
  auto start = std::chrono::steady_clock::now();
  auto result = srv.Run([](Server& s, const Ed25519PrivateKey& k) -> asio::awaitable<std::string> {
    auto conn = co_await RawDial(s.io.get_executor(), s.host->ListenAddrs()[0], s.host->ID(), k);
    if (!conn) co_return "dial failed: " + conn.error().Message();
    std::vector<std::uint8_t> pings;
    for (std::uint32_t i = 0; i < 64 * 1024; ++i) {
      std::uint8_t h[12];
      yamux::EncodeHeader({0, yamux::FrameType::kPing, yamux::kSyn, 0, i}, h);
      pings.insert(pings.end(), h, h + 12);
    }
    std::size_t sent = 0;
    while (sent < (64u << 20)) {
      auto w = co_await (*conn)->WriteAll(pings);
      if (!w) co_return "cut off after " + std::to_string(sent >> 20) + " MiB of pings";
      sent += pings.size();
    }
    co_return "never cut off (64 MiB of pings sent)";
  }(srv, key));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("ping-flood: %s in %.2f s\n", result.c_str(), secs);
  std::printf("ping-flood: after         RSS %7.1f MiB  peak RSS %7.1f MiB\n", StatusMiB("VmRSS:"),
              StatusMiB("VmHWM:"));
}

void Disconnects(Server& srv, const Ed25519PrivateKey& key) {
  std::printf("disconnect: before        RSS %7.1f MiB\n", StatusMiB("VmRSS:"));
  for (int round = 1; round <= 14; ++round) {
    auto got = srv.Run([](Server& s, const Ed25519PrivateKey& k) -> asio::awaitable<std::size_t> {
      auto conn = co_await RawDial(s.io.get_executor(), s.host->ListenAddrs()[0], s.host->ID(), k);
      if (!conn) co_return 0;
      auto* noise = conn->get();
      YamuxConfig cfg;
      auto session = YamuxSession::Create(std::move(*conn), true, cfg);
      session->Start();
      auto st = co_await session->OpenStream();
      if (!st) co_return 0;
      const std::vector<std::string> proto{std::string(kLibp2pHttpProtocol)};
      if (!co_await SelectProtocol(**st, proto)) co_return 0;
      std::string req = "GET /download HTTP/1.1\r\nHost: x\r\n\r\n";
      if (!co_await (*st)->WriteAll(std::span(reinterpret_cast<const std::uint8_t*>(req.data()), req.size())))
        co_return 0;
      std::vector<std::uint8_t> buf(64 * 1024);
      std::size_t total = 0;
      while (total < (1u << 20)) {
        auto n = co_await (*st)->ReadSome(buf);
        if (!n || *n == 0) break;
        total += *n;
      }
      co_await asio::post(session->GetExecutor(), asio::use_awaitable);
      noise->Reset();  // the socket goes with an RST; the host is not told otherwise
      session->Close();
      co_return total;
    }(srv, key));
    // Give the host's threads a moment to see the reset (the release, not
    // this wait, is what is measured: a held session stays for 30 s).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("disconnect: round %2d (%zu KiB read)  RSS %7.1f MiB\n", round, got >> 10,
                StatusMiB("VmRSS:"));
  }
  std::printf("disconnect: peak RSS %7.1f MiB, connections left %zu\n", StatusMiB("VmHWM:"),
              srv.host->Conns().size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "all";
  auto key = *Ed25519PrivateKey::Generate();
  Server srv;
  std::printf("baseline: host up         RSS %7.1f MiB\n", StatusMiB("VmRSS:"));
  if (mode == "disconnect" || mode == "all") Disconnects(srv, key);
  if (mode == "ping-flood" || mode == "all") PingFlood(srv, key);
  return 0;
}
