// yamux: frame headers, two sessions over an in-memory pipe (streams,
// half-close, reset, many streams, flow control), and a raw peer that
// breaks the rules.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/yamux.hpp"
#include "pipe.hpp"
#include "test_util.hpp"

namespace norvane::p2p {
namespace {

namespace asio = boost::asio;
using testing::Bytes;
using testing::Hex;
using testing::MakePipe;
using testing::RunTest;
using testing::Spawn;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<utils::Result<std::vector<std::uint8_t>>> ReadToEnd(utils::ByteStream& s, std::size_t chunk = 65536) {
  std::vector<std::uint8_t> out, buf(chunk);
  while (true) {
    auto n = co_await s.ReadSome(buf);
    if (!n) co_return utils::Fail(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

YamuxConfig TestConfig() {
  YamuxConfig c;
  c.keepalive_interval = std::chrono::milliseconds(0);
  return c;
}

struct Sessions {
  std::shared_ptr<YamuxSession> client, server;
  testing::PipeEnd* client_conn;
  testing::PipeEnd* server_conn;
};

Sessions MakeSessions(asio::io_context& io, YamuxConfig ccfg = TestConfig(), YamuxConfig scfg = TestConfig(),
                      std::size_t pipe_capacity = 256 * 1024) {
  auto [a, b] = MakePipe(io.get_executor(), pipe_capacity);
  Sessions s{nullptr, nullptr, a.get(), b.get()};
  s.client = YamuxSession::Create(std::move(a), true, ccfg);
  s.server = YamuxSession::Create(std::move(b), false, scfg);
  s.client->Start();
  s.server->Start();
  return s;
}

// Echo server: every accepted stream is read to the end and written back.
asio::awaitable<void> EchoStream(YamuxStreamPtr s) {
  auto data = co_await ReadToEnd(*s);
  if (!data) co_return;
  auto w = co_await s->WriteAll(*data);
  if (!w) co_return;
  (void)co_await s->CloseWrite();
}
asio::awaitable<void> EchoServer(std::shared_ptr<YamuxSession> session) {
  while (true) {
    auto st = co_await session->AcceptStream();
    if (!st) co_return;
    asio::co_spawn(session->GetExecutor(), EchoStream(std::move(*st)), asio::detached);
  }
}

TEST(Yamux, HeaderWireFormat) {
  std::uint8_t out[12];
  yamux::EncodeHeader({0, yamux::FrameType::kWindowUpdate, yamux::kSyn, 1, 0}, out);
  EXPECT_EQ(HexEncode(out), "000100010000000100000000");
  yamux::EncodeHeader({0, yamux::FrameType::kData, yamux::kAck | yamux::kFin, 0x01020304, 0x00040000}, out);
  EXPECT_EQ(HexEncode(out), "000000060102030400040000");
  auto h = yamux::DecodeHeader(std::span<const std::uint8_t, 12>(Hex("000200020000000000000007").data(), 12));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, yamux::FrameType::kPing);
  EXPECT_EQ(h->flags, yamux::kAck);
  EXPECT_EQ(h->length, 7u);
  for (std::string bad : {
           "010000000000000100000000",  // version 1
           "000400000000000100000000",  // type 4
           "000200010000000300000000",  // ping on a stream
           "000300000000000100000000",  // go-away on a stream
           "000000000000000000000000",  // data on stream 0
           "000100000000000000000000",  // window update on stream 0
           "000200000000000000000000",  // ping without SYN or ACK
       }) {
    auto raw = Hex(bad);
    EXPECT_FALSE(yamux::DecodeHeader(std::span<const std::uint8_t, 12>(raw.data(), 12))) << bad;
  }
}

TEST(Yamux, OpenAcceptHalfCloseBothWays) {
  asio::io_context io;
  auto s = MakeSessions(io);
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto out = co_await s.client->OpenStream();
    CO_ASSERT(out);
    EXPECT_EQ((*out)->StreamId() % 2, 1u);
    CO_ASSERT_OK((*out)->WriteAll(Bytes("request")));
    CO_ASSERT_OK((*out)->CloseWrite());
    // Writing after our FIN is an error; reading still works.
    CO_EXPECT_ERR((*out)->WriteAll(Bytes("late")));

    auto in = co_await s.server->AcceptStream();
    CO_ASSERT(in);
    EXPECT_EQ((*in)->StreamId(), (*out)->StreamId());
    auto req = co_await ReadToEnd(**in);
    CO_ASSERT(req);
    EXPECT_EQ(testing::Str(*req), "request");
    // The server can still answer after the client's half-close.
    CO_ASSERT_OK((*in)->WriteAll(Bytes("response")));
    CO_ASSERT_OK((*in)->CloseWrite());
    auto resp = co_await ReadToEnd(**out);
    CO_ASSERT(resp);
    EXPECT_EQ(testing::Str(*resp), "response");
    // Both sides closed: the streams leave the tables.
    co_await Sleep(std::chrono::milliseconds(10));
    EXPECT_EQ(s.client->NumStreams(), 0u);
    EXPECT_EQ(s.server->NumStreams(), 0u);

    // The server opens one too (even ids).
    auto srv = co_await s.server->OpenStream();
    CO_ASSERT(srv);
    EXPECT_EQ((*srv)->StreamId() % 2, 0u);
    auto cl = co_await s.client->AcceptStream();
    CO_ASSERT(cl);
    EXPECT_EQ((*cl)->StreamId(), (*srv)->StreamId());
    s.client->Close();
    s.server->Close();
  }());
}

TEST(Yamux, ManyConcurrentStreamsKeepTheirData) {
  asio::io_context io;
  auto s = MakeSessions(io);
  RunTest(io, [&]() -> asio::awaitable<void> {
    Spawn(io, [srv = s.server]() -> asio::awaitable<void> { co_await EchoServer(srv); });
    constexpr int kStreams = 300;
    int ok = 0, finished = 0;
    for (int i = 0; i < kStreams; ++i) {
      Spawn(io, [&, i]() -> asio::awaitable<void> {
        auto st = co_await s.client->OpenStream();
        if (st) {
          auto data = Pattern(1000 + static_cast<std::size_t>(i) * 97, static_cast<std::uint32_t>(i));
          auto w = co_await (*st)->WriteAll(data);
          auto c = co_await (*st)->CloseWrite();
          if (w && c) {
            auto back = co_await ReadToEnd(**st);
            if (back && *back == data) ++ok;
          }
        }
        ++finished;
      });
    }
    while (finished < kStreams) co_await Sleep(std::chrono::milliseconds(5));
    EXPECT_EQ(ok, kStreams);
    s.client->Close();
  }());
}

TEST(Yamux, ResetFailsBothEnds) {
  asio::io_context io;
  auto s = MakeSessions(io);
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto out = co_await s.client->OpenStream();
    CO_ASSERT(out);
    CO_ASSERT_OK((*out)->WriteAll(Bytes("x")));
    auto in = co_await s.server->AcceptStream();
    CO_ASSERT(in);
    std::optional<utils::Result<std::size_t>> pending;
    Spawn(io, [&]() -> asio::awaitable<void> {
      std::uint8_t b[8];
      (void)co_await (*in)->ReadSome(b);   // the "x"
      pending = co_await (*in)->ReadSome(b);  // waits, then fails
    });
    co_await Sleep(std::chrono::milliseconds(5));
    (*out)->Reset();
    while (!pending) co_await Sleep(std::chrono::milliseconds(1));
    EXPECT_FALSE(*pending);
    EXPECT_EQ(pending->error().Kind(), "StreamReset");
    CO_EXPECT_ERR((*in)->WriteAll(Bytes("y")));
    CO_EXPECT_ERR((*out)->WriteAll(Bytes("y")));
    std::uint8_t b[8];
    CO_EXPECT_ERR((*out)->ReadSome(b));
    // Dropping a stream that was never half-closed resets it too.
    auto out2 = co_await s.client->OpenStream();
    CO_ASSERT(out2);
    auto in2 = co_await s.server->AcceptStream();
    CO_ASSERT(in2);
    out2->reset();
    auto r = co_await (*in2)->ReadSome(b);
    EXPECT_FALSE(r);
    s.client->Close();
  }());
}

TEST(Yamux, SlowReaderBoundsBufferingAndLargeTransferIsIntact) {
  asio::io_context io;
  auto s = MakeSessions(io, TestConfig(), TestConfig(), 64 * 1024);
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto out = co_await s.client->OpenStream();
    CO_ASSERT(out);
    auto data = Pattern(8 * 1024 * 1024, 7);
    bool write_done = false;
    Spawn(io, [&]() -> asio::awaitable<void> {
      CO_EXPECT_OK((*out)->WriteAll(data));
      CO_EXPECT_OK((*out)->CloseWrite());
      write_done = true;
    });
    auto in = co_await s.server->AcceptStream();
    CO_ASSERT(in);
    // Nobody reads: the writer stops after the initial window.
    co_await Sleep(std::chrono::milliseconds(100));
    EXPECT_FALSE(write_done);
    std::size_t moved = s.server_conn->In().BytesRead();
    EXPECT_LE(moved, yamux::kInitialWindow + 64 * 1024);
    EXPECT_GE(moved, yamux::kInitialWindow);
    // A reader that keeps up gets everything, intact.
    auto got = co_await ReadToEnd(**in, 1 << 20);
    CO_ASSERT(got);
    EXPECT_EQ(got->size(), data.size());
    auto diff = std::mismatch(got->begin(), got->end(), data.begin(), data.end());
    EXPECT_TRUE(diff.first == got->end()) << "first difference at " << (diff.first - got->begin());
    EXPECT_TRUE(write_done);
    s.client->Close();
  }());
}

TEST(Yamux, PingAndCloseWakeEveryone) {
  asio::io_context io;
  auto s = MakeSessions(io);
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto rtt = co_await s.client->Ping();
    CO_ASSERT(rtt);
    EXPECT_GT(rtt->count(), 0);
    auto out = co_await s.client->OpenStream();
    CO_ASSERT(out);
    utils::Error server_closed;
    bool server_notified = false;
    s.server->OnClose([&](const utils::Error& e) {
      server_notified = true;
      server_closed = e;
    });
    std::optional<utils::Result<std::size_t>> read;
    std::optional<utils::Result<YamuxStreamPtr>> accepted;
    Spawn(io, [&]() -> asio::awaitable<void> {
      std::uint8_t b[4];
      read = co_await (*out)->ReadSome(b);
    });
    Spawn(io, [&]() -> asio::awaitable<void> {
      (void)co_await s.client->AcceptStream();  // nothing comes
      accepted = co_await s.client->AcceptStream();
    });
    co_await Sleep(std::chrono::milliseconds(5));
    s.client->Close();
    while (!read || !accepted || !server_notified) co_await Sleep(std::chrono::milliseconds(1));
    EXPECT_FALSE(*read);
    EXPECT_FALSE(*accepted);
    EXPECT_TRUE(server_closed);  // the remote going away is reported with a cause
    EXPECT_TRUE(s.client->IsClosed());
    CO_EXPECT_ERR(s.client->OpenStream());
    auto err = co_await s.client->WaitClosed();
    EXPECT_FALSE(err);  // closed locally
  }());
}

// A hand-driven remote: raw frames on one end of the pipe, our session on the other.
struct RawPeer {
  std::unique_ptr<testing::PipeEnd> raw;
  std::shared_ptr<YamuxSession> session;

  asio::awaitable<void> Send(yamux::FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len,
                             std::vector<std::uint8_t> payload = {}) {
    std::vector<std::uint8_t> f(12);
    yamux::EncodeHeader({0, t, flags, id, len}, f.data());
    f.insert(f.end(), payload.begin(), payload.end());
    (void)co_await raw->WriteAll(f);
  }
  // Next frame from our session (skipping pings it sends on its own).
  asio::awaitable<std::optional<std::pair<yamux::Header, std::vector<std::uint8_t>>>> Next() {
    while (true) {
      std::uint8_t h[12];
      std::size_t got = 0;
      while (got < 12) {
        auto n = co_await raw->ReadSome(std::span(h).subspan(got));
        if (!n || *n == 0) co_return std::nullopt;
        got += *n;
      }
      auto hdr = yamux::DecodeHeader(std::span<const std::uint8_t, 12>(h, 12));
      if (!hdr) co_return std::nullopt;
      std::vector<std::uint8_t> body;
      if (hdr->type == yamux::FrameType::kData) {
        body.resize(hdr->length);
        std::size_t at = 0;
        while (at < body.size()) {
          auto n = co_await raw->ReadSome(std::span(body).subspan(at));
          if (!n || *n == 0) co_return std::nullopt;
          at += *n;
        }
      }
      if (hdr->type == yamux::FrameType::kPing && (hdr->flags & yamux::kSyn)) continue;
      co_return std::make_pair(*hdr, std::move(body));
    }
  }
};

RawPeer MakeRawPeer(asio::io_context& io, YamuxConfig cfg = TestConfig()) {
  auto [a, b] = MakePipe(io.get_executor(), 1 << 20);
  RawPeer p{std::move(a), YamuxSession::Create(std::move(b), false, cfg)};
  p.session->Start();
  return p;
}

TEST(Yamux, DataBeyondTheWindowIsAProtocolError) {
  asio::io_context io;
  auto p = MakeRawPeer(io);
  RunTest(io, [&]() -> asio::awaitable<void> {
    co_await p.Send(yamux::FrameType::kData, yamux::kSyn, 1, 300 * 1024, std::vector<std::uint8_t>(300 * 1024, 1));
    auto f = co_await p.Next();
    CO_ASSERT(f);
    EXPECT_EQ(f->first.type, yamux::FrameType::kGoAway);
    EXPECT_EQ(f->first.length, static_cast<std::uint32_t>(yamux::GoAwayCode::kProtocolError));
    auto err = co_await p.session->WaitClosed();
    EXPECT_TRUE(err);
  }());
}

TEST(Yamux, BadFramesCloseTheSession) {
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    struct Case {
      std::string name;
      std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"bad version", Hex("010000010000000100000000")},
        {"unknown type", Hex("000700010000000100000000")},
        {"our parity", Hex("000100010000000200000000")},  // server session; even id is ours
        {"duplicate SYN", Hex("000100010000000100000000" "000100010000000100000000")},
        {"truncated payload", Hex("000000010000000100000010" "0102")},
    };
    for (auto& c : cases) {
      auto p = MakeRawPeer(io);
      co_await p.raw->WriteAll(c.bytes);
      co_await p.raw->CloseWrite();
      auto err = co_await p.session->WaitClosed();
      EXPECT_TRUE(err) << c.name;
      EXPECT_TRUE(p.session->IsClosed()) << c.name;
    }
  }());
}

TEST(Yamux, InboundStreamLimitResetsTheExcess) {
  asio::io_context io;
  auto cfg = TestConfig();
  cfg.max_inbound_streams = 3;
  auto p = MakeRawPeer(io, cfg);
  RunTest(io, [&]() -> asio::awaitable<void> {
    for (std::uint32_t id = 1; id <= 9; id += 2) co_await p.Send(yamux::FrameType::kWindowUpdate, yamux::kSyn, id, 0);
    std::vector<std::uint32_t> resets;
    for (int i = 0; i < 2; ++i) {
      auto f = co_await p.Next();
      CO_ASSERT(f);
      EXPECT_TRUE(f->first.flags & yamux::kRst);
      resets.push_back(f->first.stream_id);
    }
    EXPECT_EQ(resets, (std::vector<std::uint32_t>{7, 9}));
    // The three admitted ones are acknowledged when accepted.
    std::vector<YamuxStreamPtr> kept;  // dropping one would reset it
    for (std::uint32_t id = 1; id <= 5; id += 2) {
      auto st = co_await p.session->AcceptStream();
      CO_ASSERT(st);
      EXPECT_EQ((*st)->StreamId(), id);
      kept.push_back(std::move(*st));
      auto f = co_await p.Next();
      CO_ASSERT(f);
      EXPECT_EQ(f->first.stream_id, id);
      EXPECT_TRUE(f->first.flags & yamux::kAck);
    }
    p.session->Close();
  }());
}

TEST(Yamux, AnswersPingsAndHonoursGoAway) {
  asio::io_context io;
  auto p = MakeRawPeer(io);
  RunTest(io, [&]() -> asio::awaitable<void> {
    co_await p.Send(yamux::FrameType::kPing, yamux::kSyn, 0, 0xabcdef);
    auto f = co_await p.Next();
    CO_ASSERT(f);
    EXPECT_EQ(f->first.type, yamux::FrameType::kPing);
    EXPECT_EQ(f->first.flags, yamux::kAck);
    EXPECT_EQ(f->first.length, 0xabcdefu);
    // Data for a stream that no longer exists is dropped quietly.
    co_await p.Send(yamux::FrameType::kData, 0, 41, 3, Bytes("abc"));
    co_await p.Send(yamux::FrameType::kGoAway, 0, 0, 0);
    co_await Sleep(std::chrono::milliseconds(5));
    EXPECT_FALSE(p.session->IsClosed());
    auto st = co_await p.session->OpenStream();
    EXPECT_FALSE(st);
    p.session->Close();
  }());
}

TEST(Yamux, HalfClosedStreamDroppedByItsUserDiscardsLateData) {
  asio::io_context io;
  auto p = MakeRawPeer(io);
  RunTest(io, [&]() -> asio::awaitable<void> {
    co_await p.Send(yamux::FrameType::kWindowUpdate, yamux::kSyn, 1, 0);
    auto st = co_await p.session->AcceptStream();
    CO_ASSERT(st);
    auto ack = co_await p.Next();
    CO_ASSERT(ack);
    CO_ASSERT_OK((*st)->WriteAll(Bytes("bye")));
    CO_ASSERT_OK((*st)->CloseWrite());
    st->reset();  // the user is done with it
    auto data = co_await p.Next();
    CO_ASSERT(data);
    EXPECT_EQ(testing::Str(data->second), "bye");
    auto fin = co_await p.Next();
    CO_ASSERT(fin);
    EXPECT_TRUE(fin->first.flags & yamux::kFin);
    EXPECT_FALSE(fin->first.flags & yamux::kRst);
    // The remote keeps talking: nobody will read it, so the stream is reset.
    co_await p.Send(yamux::FrameType::kData, 0, 1, 4, Bytes("more"));
    auto rst = co_await p.Next();
    CO_ASSERT(rst);
    EXPECT_TRUE(rst->first.flags & yamux::kRst);
    EXPECT_FALSE(p.session->IsClosed());
    p.session->Close();
  }());
}

// 1,000 streams opened and written in one burst, before anyone accepts: all
// fit the stream limit (1,024), so none is reset and each keeps its data.
TEST(Yamux, BurstOfStreamsWithinTheLimitIsServed) {
  asio::io_context io;
  auto p = MakeRawPeer(io);
  RunTest(io, [&]() -> asio::awaitable<void> {
    constexpr std::uint32_t kStreams = 1000;
    std::vector<std::uint8_t> burst;
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      auto text = "request " + std::to_string(i);
      std::uint8_t h[12];
      yamux::EncodeHeader({0, yamux::FrameType::kData, yamux::kSyn | yamux::kFin, 2 * i + 1,
                           static_cast<std::uint32_t>(text.size())},
                          h);
      burst.insert(burst.end(), h, h + 12);
      burst.insert(burst.end(), text.begin(), text.end());
    }
    CO_ASSERT_OK(p.raw->WriteAll(burst));
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      auto st = co_await p.session->AcceptStream();
      CO_ASSERT(st);
      EXPECT_EQ((*st)->StreamId(), 2 * i + 1);
      auto got = co_await ReadToEnd(**st);
      CO_ASSERT(got);
      EXPECT_EQ(testing::Str(*got), "request " + std::to_string(i));
      CO_ASSERT_OK((*st)->CloseWrite());
    }
    // Every stream was acknowledged and closed in order; none was reset.
    for (std::uint32_t i = 0; i < 2 * kStreams; ++i) {  // an ACK and a FIN each
      auto f = co_await p.Next();
      CO_ASSERT(f);
      EXPECT_FALSE(f->first.flags & yamux::kRst) << "stream " << f->first.stream_id;
    }
    p.session->Close();
  }());
}

// A remote that floods pings and never reads the replies: the replies do
// not pile up (one answers the latest ping), and past a limit the remote is
// sent a go-away with a protocol error and the session ends. Without a
// bound this ran until the test's time limit, the replies queued in memory.
TEST(Yamux, PingFloodWithoutReadingIsCutOff) {
  asio::io_context io;
  auto p = MakeRawPeer(io);
  RunTest(io, [&]() -> asio::awaitable<void> {
    testing::Spawn(io, [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> pings;
      for (std::uint32_t i = 0; i < 64 * 1024; ++i) {
        std::uint8_t h[12];
        yamux::EncodeHeader({0, yamux::FrameType::kPing, yamux::kSyn, 0, i}, h);
        pings.insert(pings.end(), h, h + 12);
      }
      // 64 MiB of pings at most; the write fails once the session is gone.
      for (int i = 0; i < 85; ++i)
        if (!co_await p.raw->WriteAll(pings)) co_return;
    });
    auto err = co_await p.session->WaitClosed();
    EXPECT_TRUE(err);
    // What the session wrote: ping replies, then the go-away.
    for (;;) {
      auto f = co_await p.Next();
      CO_ASSERT(f);
      if (f->first.type == yamux::FrameType::kPing) continue;
      EXPECT_EQ(f->first.type, yamux::FrameType::kGoAway);
      EXPECT_EQ(f->first.length, static_cast<std::uint32_t>(yamux::GoAwayCode::kProtocolError));
      break;
    }
    p.raw->Reset();
  }());
}

// Streams refused beyond the limit are answered with resets; a remote that
// goes on opening them without reading the resets is cut off as well.
TEST(Yamux, RefusedStreamFloodWithoutReadingIsCutOff) {
  asio::io_context io;
  auto cfg = TestConfig();
  cfg.max_inbound_streams = 1;
  cfg.max_write_queue = 64 * 1024;
  auto p = MakeRawPeer(io, cfg);
  RunTest(io, [&]() -> asio::awaitable<void> {
    testing::Spawn(io, [&]() -> asio::awaitable<void> {
      std::uint32_t id = 1;
      for (int round = 0; round < 400; ++round) {
        std::vector<std::uint8_t> syns;
        for (int i = 0; i < 4096; ++i, id += 2) {
          std::uint8_t h[12];
          yamux::EncodeHeader({0, yamux::FrameType::kWindowUpdate, yamux::kSyn, id, 0}, h);
          syns.insert(syns.end(), h, h + 12);
        }
        if (!co_await p.raw->WriteAll(syns)) co_return;
      }
    });
    auto err = co_await p.session->WaitClosed();
    EXPECT_TRUE(err);
    p.raw->Reset();
  }());
}

// A session whose connection dies is freed at once, keep-alive or not: a
// pending keep-alive wait held it (and its buffers) until the next ping.
TEST(Yamux, DeadSessionIsFreedAtOnce) {
  asio::io_context io;
  auto cfg = TestConfig();
  cfg.keepalive_interval = std::chrono::seconds(30);
  auto p = MakeRawPeer(io, cfg);
  std::weak_ptr<YamuxSession::Impl> impl = p.session->impl_;
  RunTest(io, [&]() -> asio::awaitable<void> {
    co_await p.Send(yamux::FrameType::kWindowUpdate, yamux::kSyn, 1, 0);
    auto st = co_await p.session->AcceptStream();
    CO_ASSERT(st);
    p.raw->Reset();  // the peer's socket is destroyed
    auto err = co_await p.session->WaitClosed();
    EXPECT_TRUE(err);
  }());
  p.session.reset();
  for (int i = 0; i < 100; ++i) {
    io.restart();
    if (io.poll() == 0) break;
  }
  EXPECT_TRUE(impl.expired());
}

}  // namespace
}  // namespace norvane::p2p
