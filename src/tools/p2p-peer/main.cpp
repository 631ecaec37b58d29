// p2p-peer: a libp2p peer of ours on the command line, for development and
// benchmarks. It prints JSON lines: its peer id and addresses on start, then
// results and connection events.
//
//   p2p-peer listen [--listen MA]... [--key FILE] [--root DIR]
//       Serves "/libp2p-http" (GET /hello, POST /echo up to 64 MiB, GET
//       /files/<name> from DIR), /perf/1.0.0 and ping until SIGINT/SIGTERM.
//   p2p-peer ping ADDR [--count N]
//   p2p-peer http ADDR METHOD PATH [--size N] [--out FILE] [--no-hash] [--parallel N]
//       --no-hash counts the body without hashing it (sha256 is then absent);
//       --parallel N makes N such requests at once over the one connection
//       (each on a stream of its own) and reports them together.
//   p2p-peer perf ADDR [--upload N] [--download N]
//   p2p-peer connect-time ADDR [--count N]
//       Dial to first stream (a ping), on a new connection each time.
// ADDR ends in /p2p/<peer id>; TCP ("/ip4/../tcp/P") and QUIC
// ("/ip4/../udp/P/quic-v1") addresses both work, for --listen too, and
// connection events name the transport used. --key takes an OpenSSH Ed25519 private key
// (as ssh-keygen writes it) or a file holding a 32-byte Ed25519 seed in hex
// (tools/devproxy's key file); without it a new identity is made.

#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/json.hpp>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/openssh_key.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "p2p/host.hpp"
#include "p2p/libp2p_http.hpp"
#include "p2p/perf.hpp"
#include "p2p/ping.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace p2p = norvane::p2p;
namespace http = norvane::http;
namespace utils = norvane::utils;
using utils::Result;

namespace {

// Connection events come from the pool's threads while results may be printed from another, so the
// lock keeps each JSON line whole. endl flushes, so a program reading the pipe sees a line at
// once.
std::mutex out_mu;
void Emit(const json::object& o) {
  std::lock_guard lk(out_mu);
  std::cout << json::serialize(o) << std::endl;
}

// Reports a fatal error in the same JSON form as the other output and exits with 1. Being
// noreturn, it can also end a function that has to return a value, as in the mode selection in
// main.
[[noreturn]] void Die(const std::string& msg) {
  Emit({{"event", "error"}, {"error", msg}});
  std::exit(1);
}

struct Args {
  std::string mode;
  std::vector<std::string> positional;
  std::vector<std::string> listen;
  std::string key_file;
  std::string root = ".";
  std::string out;
  std::uint64_t size = 0;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  int count = 1;
  int parallel = 1;
  bool hash = true;
};

// Option values are separate arguments only. "--count 3" works, while "--count=3" matches no
// branch and ends as an unknown option. What does not start with "--" is kept in order as a
// positional argument, so options may stand between ADDR, METHOD and PATH.
Args ParseArgs(int argc, char** argv) {
  if (argc < 2) Die("usage: p2p-peer listen|ping|http|perf|connect-time ...");
  Args a;
  a.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    // Advances i past the value, so the loop does not take it for an option or a positional
    // argument.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + s);
      return argv[++i];
    };
    if (s == "--listen") a.listen.push_back(next());
    else if (s == "--key") a.key_file = next();
    else if (s == "--root") a.root = next();
    else if (s == "--out") a.out = next();
    else if (s == "--size") a.size = std::stoull(next());
    else if (s == "--upload") a.upload = std::stoull(next());
    else if (s == "--download") a.download = std::stoull(next());
    else if (s == "--count") a.count = std::stoi(next());
    else if (s == "--parallel") a.parallel = std::max(1, std::stoi(next()));
    else if (s == "--no-hash") a.hash = false;
    else if (s.starts_with("--")) Die("unknown option " + s);
    else a.positional.push_back(s);
  }
  return a;
}

// Decides by content which kind of key file it has: exactly 64 hex digits after trimming trailing
// white space are a seed, and everything else goes to the OpenSSH parser. Without a file the
// identity, and so the peer id, is new on each run.
Result<p2p::Ed25519PrivateKey> LoadIdentity(const std::string& file) {
  if (file.empty()) return p2p::Ed25519PrivateKey::Generate();
  std::ifstream in(file);
  if (!in) return utils::Fail("cannot read key file " + file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string_view hex = text;
  while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.remove_suffix(1);
  // The digit check also protects the conversion below, since stoi throws on text that does not
  // begin with a hex digit.
  if (hex.size() == 64 && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
    std::array<std::uint8_t, 32> seed{};
    // Two digits make one byte: for text beginning "0aff", i = 0 reads "0a" as 10 and i = 1 reads
    // "ff" as 255.
    for (std::size_t i = 0; i < seed.size(); ++i)
      seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return p2p::Ed25519PrivateKey::FromSeed(seed);
  }
  auto parsed = norvane::agent::ParseSSHPrivateKey(text);
  if (!parsed) return utils::Fail(parsed.error());
  if (!parsed->ed25519) return utils::Fail("the key is a " + parsed->kind + ", not Ed25519");
  return p2p::Ed25519PrivateKey::FromSeed(parsed->ed25519->seed);
}

json::object ConnJson(const char* event, const p2p::ConnectionInfo& i) {
  return {{"event", event},
          {"peer", i.remote_peer.ToString()},
          {"remoteAddr", i.remote_addr.ToString()},
          {"direction", std::string(p2p::DirectionName(i.direction))},
          {"security", i.security},
          {"transport", i.transport}};
}

// A file name under the root: plain relative names only.
std::optional<std::filesystem::path> FileUnder(const std::string& root, std::string_view name) {
  std::filesystem::path rel(name);
  // An absolute name has to be refused here because path's operator/ drops the left side when the
  // right side is absolute, which would lose the root.
  if (name.empty() || rel.is_absolute()) return std::nullopt;
  // Parts are compared whole, so "a/../b" is refused while a file called "a..b" is allowed.
  for (const auto& part : rel)
    if (part == ".." || part == ".") return std::nullopt;
  return std::filesystem::path(root) / rel;
}

void AddRoutes(http::Router& r, std::string root) {
  r.GET("/hello", [](http::Exchange& ex) -> asio::awaitable<void> { co_await ex.String(200, "hello from p2p-peer"); });
  // The whole body first, then the answer: an HTTP client sends its request
  // before it reads, so echoing while reading would stall on flow control.
  r.POST("/echo", [](http::Exchange& ex) -> asio::awaitable<void> {
    // 64 << 20 is 67,108,864 bytes; the body is held in memory until the answer is written.
    auto body = co_await http::ReadAll(*ex.Req().body, 64 << 20);
    if (!body) {
      co_await ex.String(413, body.error().Message());
      co_return;
    }
    co_await ex.Data(200, "application/octet-stream", *body);
  });
  r.GET("/files/*name", [root](http::Exchange& ex) -> asio::awaitable<void> {
    auto name = std::string(ex.Param("name"));
    // The wildcard's value can begin with the slash that separates it from the route, and
    // FileUnder would refuse that as an absolute path.
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    auto path = FileUnder(root, name);
    std::ifstream in;
    if (path) in.open(*path, std::ios::binary);
    // path is tested first because the later checks dereference it. The directory test is needed
    // since opening a directory for reading can succeed on some systems, and file_size below
    // throws for one.
    if (!path || !in || std::filesystem::is_directory(*path)) {
      co_await ex.String(404, "not found");
      co_return;
    }
    ex.Header("Content-Type", "application/octet-stream");
    ex.Header("Content-Length", std::to_string(std::filesystem::file_size(*path)));
    ex.Status(200);
    std::vector<char> buf(256 * 1024);
    // A short read sets the stream's fail state but still delivers its bytes, so gcount decides
    // what is written. A 300 KiB file gives 256 KiB, then 44 KiB, and the loop ends. A file of
    // exactly 256 KiB needs a second read, which returns 0 and breaks.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0) break;
      if (!co_await ex.Writer().Write(std::string_view(buf.data(), n))) break;
    }
  });
}

// Finishes the digest, so a context can be used for this only once unless it is initialised again.
// The 32 bytes become 64 characters; the width of 2 keeps leading zeros, so that byte 10 prints as
// "0a".
std::string Sha256Hex(EVP_MD_CTX* ctx) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

struct Target {
  p2p::AddrInfo info;
};

// Splits "/ip4/../tcp/P/p2p/<peer id>" into the transport part to dial and the peer id expected
// there. An address without a peer id ends the program.
Target ParseTarget(const std::string& text) {
  auto ma = p2p::Multiaddr::Parse(text);
  if (!ma) Die("bad address: " + ma.error().Message());
  auto [transport, peer] = ma->SplitP2P();
  if (!peer) Die("the address must end in /p2p/<peer id>");
  return {p2p::AddrInfo{*peer, {transport}}};
}

// One exchange: the body counted (and hashed unless hash is false).
asio::awaitable<json::object> OneHttp(http::Client& client, std::string method, std::string url, std::uint64_t size,
                                      std::string out_file, bool hash) {
  // A size above zero sends that many 'x' characters, built in memory first; zero sends a request
  // without a body.
  Result<http::RequestPtr> req = size > 0 ? http::NewRequestWithString({}, method, url, std::string(size, 'x'))
                                          : http::NewRequest({}, method, url);
  if (!req) co_return json::object{{"ok", false}, {"error", req.error().Message()}};
  auto resp = co_await client.Do(*req);
  if (!resp) co_return json::object{{"ok", false}, {"error", resp.error().Message()}};
  std::ofstream out;
  if (!out_file.empty()) out.open(out_file, std::ios::binary);
  // A null context stands for "do not hash" in the checks below, and unique_ptr does not call its
  // deleter on null.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(hash ? EVP_MD_CTX_new() : nullptr, &EVP_MD_CTX_free);
  if (md) EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await resp->body->Read(buf);
    if (!n) co_return json::object{{"ok", false}, {"error", n.error().Message()}};
    // A read of zero bytes marks the end of the body; a broken transfer arrives as an error above
    // and drops the partial count.
    if (*n == 0) break;
    total += *n;
    if (md) EVP_DigestUpdate(md.get(), buf.data(), *n);
    if (out) out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(*n));
  }
  // "ok" says that the exchange completed, not that the server was pleased: a 404 gives ok true
  // with status 404.
  json::object o{{"ok", true}, {"status", resp->status}, {"length", total}};
  if (md) o["sha256"] = Sha256Hex(md.get());
  co_return o;
}

asio::awaitable<json::object> DoHttp(p2p::HostPtr host, Target t, std::string method, std::string path,
                                     std::uint64_t size, std::string out_file, bool hash, int parallel) {
  auto registry = std::make_shared<http::SchemeRegistry>();
  registry->Register("libp2p", p2p::NewLibp2pTransport(host));
  http::Client client(registry);
  // Connecting before the clock starts keeps the dial out of "seconds", which then covers the
  // requests and their bodies.
  auto conn = co_await host->Connect(t.info, {});
  if (!conn) co_return json::object{{"ok", false}, {"error", conn.error().Message()}};
  // The peer id takes the place of the host name, and path is appended as typed, so it has to
  // bring its own leading slash.
  std::string url = "libp2p://" + t.info.id.ToString() + path;
  auto start = std::chrono::steady_clock::now();
  json::object result;
  if (parallel <= 1) {
    result = co_await OneHttp(client, method, url, size, out_file, hash);
  } else {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, OneHttp(client, method, url, size, "", hash), asio::deferred));
    // Deferred operations do not run when they are made; the parallel group starts them together.
    // They refer to client in this coroutine's frame, which stays alive because the group is
    // awaited until all have finished.
    std::vector<Op> ops;
    for (int i = 0; i < parallel; ++i)
      ops.push_back(asio::co_spawn(ex, OneHttp(client, method, url, size, "", hash), asio::deferred));
    auto [order, errs, results] =
        co_await asio::experimental::make_parallel_group(std::move(ops)).async_wait(asio::experimental::wait_for_all(),
                                                                                      asio::use_awaitable);
    (void)order;
    json::array each;
    std::uint64_t total = 0;
    bool ok = true;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // A coroutine that threw leaves an empty object behind, and at("ok") would throw on it, so a
      // failure record takes its place.
      if (errs[i]) results[i] = json::object{{"ok", false}, {"error", "unexpected exception"}};
      ok = ok && results[i].at("ok").as_bool();
      // Failed requests carry no length. With three requests of which two read 100 bytes and one
      // failed, the total is 200 and ok is false.
      if (auto* len = results[i].if_contains("length")) total += len->to_number<std::uint64_t>();
      each.push_back(results[i]);
    }
    result = json::object{{"ok", ok}, {"length", total}, {"parallel", parallel}, {"each", each}};
    // Only the first request's status is lifted to the top; the others can be read in "each".
    if (ok) result["status"] = results[0].at("status");
  }
  result["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return result;
}

asio::awaitable<json::object> DoPerf(p2p::HostPtr host, Target t, std::uint64_t up, std::uint64_t down) {
  auto conn = co_await host->Connect(t.info, {});
  if (!conn) co_return json::object{{"ok", false}, {"error", conn.error().Message()}};
  auto r = co_await p2p::RunPerf(*host, t.info.id, up, down);
  if (!r) co_return json::object{{"ok", false}, {"error", r.error().Message()}};
  double total = std::chrono::duration<double>(r->total_time).count();
  double upload = std::chrono::duration<double>(r->upload_time).count();
  // The download time is what remains of the total: 3 s in all with 1 s of upload leaves 2 s.
  double download = total - upload;
  json::object o{{"ok", true}, {"uploaded", r->uploaded}, {"downloaded", r->downloaded}, {"seconds", total}};
  // The rates are in units of 1,000,000 bytes, so 500,000,000 bytes in 2 s are 250. A direction
  // that moved nothing or took no measurable time gets no rate, which avoids dividing by zero.
  if (r->uploaded && upload > 0) o["uploadMBps"] = double(r->uploaded) / upload / 1e6;
  if (r->downloaded && download > 0) o["downloadMBps"] = double(r->downloaded) / download / 1e6;
  co_return o;
}

asio::awaitable<json::object> DoPing(p2p::HostPtr host, Target t, int count) {
  auto conn = co_await host->Connect(t.info, {});
  if (!conn) co_return json::object{{"ok", false}, {"error", conn.error().Message()}};
  auto rtt = co_await p2p::Ping(*host, t.info.id, count);
  if (!rtt) co_return json::object{{"ok", false}, {"error", rtt.error().Message()}};
  co_return json::object{{"ok", true}, {"rttMs", std::chrono::duration<double, std::milli>(*rtt).count()}};
}

// Each round times the dial, the opening of a stream and one ping, then tears the connection down
// outside the measured span. One failed round ends the whole run with its error, and the earlier
// samples are not reported.
asio::awaitable<json::object> DoConnectTime(p2p::HostPtr host, Target t, int count) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto conn = co_await host->Connect(t.info, {});
    if (!conn) co_return json::object{{"ok", false}, {"error", conn.error().Message()}};
    std::vector<std::string> protos{std::string(p2p::kPingProtocol)};
    auto s = co_await host->NewStream(t.info.id, std::move(protos));
    if (!s) co_return json::object{{"ok", false}, {"error", s.error().Message()}};
    auto rtt = co_await p2p::PingOnce(**s);
    if (!rtt) co_return json::object{{"ok", false}, {"error", rtt.error().Message()}};
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    (void)co_await (*s)->CloseWrite();
    host->ClosePeer(t.info.id);
    // Wait until the connection is gone so the next round dials anew.
    while (!host->ConnsToPeer(t.info.id).empty()) {
      // Awaiting a timer instead of sleeping leaves the thread free to run the handlers that
      // finish the close.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  // The median and the minimum are read by position, so the order matters. With an even count the
  // upper middle value is taken: for 4 samples, index 2.
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  co_return json::object{{"ok", true}, {"count", count}, {"meanMs", sum / ms.size()}, {"medianMs", ms[ms.size() / 2]},
                         {"minMs", ms.front()}};
}

}  // namespace

int main(int argc, char** argv) {
  Args args = ParseArgs(argc, argv);
  auto key = LoadIdentity(args.key_file);
  if (!key) Die("identity: " + key.error().Message());

  asio::io_context io;
  p2p::HostOptions opts;
  opts.identity = *key;
  // Only listen mode sets listen addresses from the command line. The default's port 0 lets the
  // system choose, and the real port appears in the "listening" line.
  if (args.mode == "listen") {
    if (args.listen.empty()) args.listen.push_back("/ip4/127.0.0.1/tcp/0");
    for (const auto& l : args.listen) {
      auto ma = p2p::Multiaddr::Parse(l);
      if (!ma) Die("bad listen address " + l + ": " + ma.error().Message());
      opts.listen_addrs.push_back(*ma);
    }
  }
  auto host = p2p::Host::Create(io.get_executor(), opts);
  if (!host) Die(host.error().Message());
  auto h = *host;
  h->Notify([](const p2p::ConnectionInfo& i) { Emit(ConnJson("connected", i)); },
            [](const p2p::ConnectionInfo& i) { Emit(ConnJson("disconnected", i)); });

  json::array addrs;
  for (const auto& a : h->ListenAddrs()) addrs.push_back(json::string(a.ToString() + "/p2p/" + h->ID().ToString()));
  // Printed in the client modes as well, so a reader has to expect this line before the result.
  Emit({{"event", "listening"}, {"peerId", h->ID().ToString()}, {"addrs", addrs}});

  // Keeps the count between 2 and 4: one CPU, or an unknown count reported as 0, gives 2, and
  // eight CPUs give 4.
  const unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  // Blocks until the io_context stops, with the caller as one of the threads, so threads - 1 are
  // started. Call it only after work has been spawned, because run() returns at once when there is
  // none. The joins keep the caller's locals alive until no handler can use them.
  auto run_pool = [&] {
    for (unsigned i = 0; i + 1 < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
  };

  if (args.mode == "listen") {
    http::Router router;
    AddRoutes(router, args.root);
    http::Server server(io.get_executor(), router);
    auto listener = p2p::StreamListener::Listen(h);
    p2p::EnablePerf(*h);
    asio::co_spawn(io, server.Serve(listener), asio::detached);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Closes from the outside in: first the listener, then the HTTP server, then the host below
    // them. stop() then ends run() even if operations are still pending.
    signals.async_wait([&](const boost::system::error_code&, int) {
      listener->Close();
      server.Close();
      h->Close();
      io.stop();
    });
    run_pool();
    return 0;
  }

  if (args.positional.empty()) Die("missing the peer address");
  Target t = ParseTarget(args.positional[0]);
  // The lambda only selects the coroutine and is called on the spot. The Do functions take their
  // parameters by value, so the coroutine owns copies and does not depend on the lambda. Nothing
  // runs before co_spawn and run_pool below, which is why Die can still exit here without any pool
  // threads.
  asio::awaitable<json::object> job = [&]() -> asio::awaitable<json::object> {
    if (args.mode == "ping") return DoPing(h, t, args.count);
    if (args.mode == "perf") return DoPerf(h, t, args.upload, args.download);
    if (args.mode == "connect-time") return DoConnectTime(h, t, args.count);
    if (args.mode == "http") {
      if (args.positional.size() < 3) Die("usage: p2p-peer http ADDR METHOD PATH");
      return DoHttp(h, t, args.positional[1], args.positional[2], args.size, args.out, args.hash, args.parallel);
    }
    Die("unknown mode " + args.mode);
  }();
  int rc = 0;
  asio::co_spawn(io, std::move(job), [&](std::exception_ptr e, json::object result) {
    // After an exception result is empty, and at("ok") on the next line would throw, so it is
    // replaced by a failure record first.
    if (e) result = {{"ok", false}, {"error", "unexpected exception"}};
    // Written on one of the running threads and read only after run_pool has joined them, so it
    // needs no lock. A result with ok false makes the exit code 1.
    if (!result.at("ok").as_bool()) rc = 1;
    result["mode"] = args.mode;
    Emit(result);
    h->Close();
    // The host may still have operations pending, which would keep run() from returning, so the
    // context is stopped explicitly.
    io.stop();
  });
  run_pool();
  return rc;
}
