// The HTTP/1.1 server on loopback: framing both ways, keep-alive and
// pipelining, streamed bodies, HEAD, 100-continue, bad input, limits,
// time-outs, disconnects and graceful shutdown.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <future>

#include "test_support.hpp"
#include "utils/context_asio.hpp"

namespace norvane::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BodyText;
using testing::Loop;
using testing::RawConn;
using testing::TestServer;

// Suspends just the calling coroutine, so the loop thread stays free for other connections; a
// thread sleep inside a handler would hold it. The timer lives in the coroutine frame and so
// outlasts the wait.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Echoes method, target and body length; reads the body in small pieces.
asio::awaitable<void> EchoHandler(Exchange& ex) {
  std::size_t total = 0;
  std::string sample;
  std::uint8_t buf[700];
  for (;;) {
    auto n = co_await ex.Req().body->Read(buf);
    // A framing error in the body surfaces here, as a failed read, and is turned into a 400 whose
    // text the malformed-chunk test looks for.
    if (!n) {
      co_await ex.String(400, "body error: " + n.error().Message());
      co_return;
    }
    // Zero bytes without an error marks the end of the body; a request without a body gets here on
    // the first read.
    if (*n == 0) break;
    total += *n;
    // Keeps at most the first 16 bytes over all reads. With 10 already held and 700 read, min(700,
    // 6) appends 6 and later reads add nothing.
    if (sample.size() < 16) sample.append(reinterpret_cast<char*>(buf), std::min<std::size_t>(*n, 16 - sample.size()));
  }
  // The space before the sample is written even when the body is empty, so a bodiless GET answers
  // "GET /one 0 ", which is the form some tests search for.
  co_await ex.String(200, ex.Req().method + " " + ex.Req().target + " " + std::to_string(total) + " " + sample);
}

TEST(Server, KeepAliveAndPipelinedRequestsAnswerInOrder) {
  Loop loop;
  TestServer srv(loop, EchoHandler);
  RawConn c(srv.port());
  // All three requests go out in one send, so the server has to find each boundary itself: no
  // body, then 5 counted bytes, then chunks of 3 and 2 bytes whose extension must not leak into
  // the data.
  c.Send(
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /three HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n");
  // Waits for the third answer; as answers come in request order, the first two must already be in
  // the text by then.
  std::string got = c.ReadUntil("POST /three 5 abcde");
  auto one = got.find("GET /one 0 ");
  auto two = got.find("POST /two 5 hello");
  auto three = got.find("POST /three 5 abcde");
  ASSERT_NE(one, std::string::npos) << got;
  ASSERT_NE(two, std::string::npos) << got;
  ASSERT_NE(three, std::string::npos) << got;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_EQ(got.find("Connection: close"), std::string::npos);
  // Still open for one more.
  c.Send("GET /four HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Reading to the end returns because the request asked for the connection to be closed; on a
  // kept-alive one it would have to wait for the idle time-out.
  std::string last = c.ReadAll();
  EXPECT_NE(last.find("GET /four 0"), std::string::npos) << last;
  EXPECT_NE(last.find("Connection: close"), std::string::npos) << last;
}

TEST(Server, RequestBodyReachesTheHandlerWhileTheClientIsStillSending) {
  Loop loop;
  std::promise<std::size_t> first_read;
  // A promise may be set once, and a second set_value throws. The exchange lets the first read
  // through and turns the later ones away.
  std::atomic<bool> signalled{false};
  TestServer srv(loop, [&](Exchange& ex) -> asio::awaitable<void> {
    std::uint8_t buf[4096];
    std::size_t total = 0;
    for (;;) {
      auto n = co_await ex.Req().body->Read(buf);
      if (!n || *n == 0) break;
      total += *n;
      if (!signalled.exchange(true)) first_read.set_value(total);
    }
    co_await ex.String(200, std::to_string(total));
  });
  RawConn c(srv.port());
  c.Send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n");
  c.Send(std::string(100000, 'a'));
  // The handler has bytes before the rest of the upload exists.
  auto fut = first_read.get_future();
  // Only half of the declared 200000 bytes has been sent. A server that collected the whole body
  // before calling the handler would be stuck here, and the wait would run out.
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_GT(fut.get(), 0u);
  c.Send(std::string(100000, 'b'));
  // The handler answers with its byte count, so this text appears only if both halves, 100000 +
  // 100000, were read.
  std::string got = c.ReadUntil("200000");
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
}

TEST(Server, HeadAnswersCarryLengthButNoBody) {
  Loop loop;
  TestServer srv(loop, [](Exchange& ex) -> asio::awaitable<void> {
    if (ex.Req().Path() == "/declared") {
      // Declares a length and writes no body, as a handler may for HEAD; the server must pass the
      // 1000 on instead of replacing it with 0.
      ex.Header("Content-Length", "1000");
      co_return;
    }
    co_await ex.String(200, "hello");
  });
  RawConn c(srv.port());
  c.Send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\nHEAD /declared HTTP/1.1\r\nHost: x\r\n\r\nGET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  // The blank line before "hello" ties the match to a body's start. If the first HEAD answer
  // carried a body, the text would either hold an earlier "hello" or stop before the second head,
  // and one of the checks below would fail.
  std::string got = c.ReadUntil("\r\n\r\nhello");
  // Three heads; only the GET has a body, so the framing held.
  EXPECT_EQ(got.find("hello"), got.size() - 5) << got;
  EXPECT_NE(got.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_NE(got.find("Content-Length: 1000\r\n"), std::string::npos);
}

TEST(Server, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
  Loop loop;
  TestServer srv(loop, EchoHandler);
  RawConn c(srv.port());
  // The body is held back on purpose. EchoHandler's first read is what makes the server send the
  // interim answer, and without that both sides would wait for each other.
  c.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  std::string interim = c.ReadUntil("\r\n\r\n");
  // Compared whole, so that a final status or an extra field sent ahead of the body would fail the
  // test.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("xyz");
  std::string got = c.ReadUntil("xyz");
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(got.find("POST /up 3 xyz"), std::string::npos) << got;
}

TEST(Server, BadRequestsAreAnswered400AndClosed) {
  Loop loop;
  TestServer srv(loop, EchoHandler);
  // Each entry breaks one rule of the request line, the fields or the body framing. Two different
  // Content-Length values, 3 and 4, for example, leave the body's end undecided, so the server
  // must refuse instead of picking one.
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",                                   // HTTP/1.1 without Host
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",             // two Hosts
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
      "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
      "GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  // Every case needs its own connection, since the server closes it after the 400; that close is
  // also what lets ReadAll return.
  for (const char* raw : cases) {
    RawConn c(srv.port());
    c.Send(raw);
    std::string got = c.ReadAll();
    // Searching backwards from position 0 can match only at 0, so this is a starts-with test:
    // nothing may come before the 400 status line.
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << raw << "\n--\n" << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << raw;
  }
  // The server is still fine.
  RawConn ok(srv.port());
  ok.Send("GET /fine HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ok.ReadAll().find("GET /fine 0"), std::string::npos);
}

TEST(Server, MalformedChunkedBodyFailsTheReadAndClosesTheConnection) {
  Loop loop;
  TestServer srv(loop, EchoHandler);
  RawConn c(srv.port());
  // The head is valid, so the handler does run; "zz" is not a hexadecimal chunk size and makes its
  // first body read fail. The 400 therefore comes from EchoHandler and not from the head parser.
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n");
  std::string got = c.ReadAll();
  EXPECT_NE(got.find("HTTP/1.1 400"), std::string::npos) << got;
  EXPECT_NE(got.find("body error: http: malformed request body"), std::string::npos) << got;
  // Once the chunk framing is broken the start of a next request cannot be found, so the
  // connection cannot be reused.
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
}

TEST(Server, OversizedHeadIsAnswered431) {
  Loop loop;
  ServerOptions opts;
  // Set low so that the two heads below fall clearly on either side: the 8000-byte field alone
  // exceeds it, while 3000 bytes plus the short lines around it stay under.
  opts.max_header_bytes = 4096;
  TestServer srv(loop, EchoHandler, opts);
  RawConn c(srv.port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n");
  std::string got = c.ReadAll();
  EXPECT_EQ(got.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << got.substr(0, 200);
  // A head just under the limit is fine.
  RawConn ok(srv.port());
  ok.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + std::string(3000, 'a') + "\r\n\r\n");
  EXPECT_NE(ok.ReadAll().find("200 OK"), std::string::npos);
}

TEST(Server, IdleAndSlowHeadConnectionsAreClosed) {
  Loop loop;
  ServerOptions opts;
  opts.idle_timeout = 150ms;
  opts.read_header_timeout = 150ms;
  TestServer srv(loop, EchoHandler, opts);
  {
    RawConn idle(srv.port());
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle.PeerClosed());
    // The bound is far above the 150 ms limit to allow for a loaded machine; it shows that the
    // short limit from the options was applied.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  {
    RawConn slow(srv.port());
    slow.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finishes its head
    EXPECT_TRUE(slow.PeerClosed());
  }
  {
    // A kept-alive connection is closed after its idle time.
    RawConn kept(srv.port());
    kept.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = kept.ReadUntil("GET / 0 ");
    EXPECT_NE(got.find("200 OK"), std::string::npos);
    // Well inside the 150 ms idle limit, so the close awaited next comes after a pause on a
    // connection that has already served a request.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(kept.PeerClosed());
  }
  // The client can see the close before the server has finished its own bookkeeping, so the count
  // is polled for about a second (100 times 10 ms) before it is checked.
  for (int i = 0; i < 100 && srv.server().ActiveConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.server().ActiveConnections(), 0u);
}

// Requests that arrive in small pieces, split inside the request line,
// between it and the fields and everywhere else, are served as if they came
// in one piece, pipelined ones included.
TEST(Server, RequestsArrivingInPiecesAreServed) {
  const std::string requests =
      "POST /upload?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  Loop loop(1);
  // 30: the first read holds the request line and part of the fields.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{30}, std::size_t{64}, requests.size()}) {
    Server server(loop.ex(), EchoHandler);
    // Shared because the stream is moved into the server, while the test still needs the output
    // after the stream is gone.
    auto written = std::make_shared<std::string>();
    loop.Run([&]() -> asio::awaitable<void> {
      // Returns when the connection is finished, which the second request's "Connection: close"
      // brings about; after that the output is complete and can be searched.
      co_await server.ServeStream(std::make_unique<testing::PieceStream>(loop.ex(), requests, piece, written));
    });
    server.Close();
    EXPECT_NE(written->find("POST /upload?x=1 5 hello"), std::string::npos) << "piece " << piece << ": " << *written;
    EXPECT_NE(written->find("GET /second 0 "), std::string::npos) << "piece " << piece << ": " << *written;
    EXPECT_EQ(written->find("400 Bad Request"), std::string::npos) << piece;
  }
}

// A request head longer than the connection's first read buffer (16 KiB)
// makes the buffer grow with every byte of the head kept.
TEST(Server, LongRequestHeadsAreReadWhole) {
  std::string long_value;
  // Counting numbers, "0,1,2,...", make each stretch of the value different, so a block that is
  // lost, doubled or moved while the buffer grows shows up; a run of one letter would hide a move.
  // The loop stops at 40000 bytes: 20 + 270 + 3600 for numbers of one to three digits, then 7222
  // numbers of 5 bytes each.
  for (int i = 0; long_value.size() < 40000; ++i) long_value += std::to_string(i) + ",";
  Loop loop(1);
  Server server(loop.ex(), [&](Exchange& ex) -> asio::awaitable<void> {
    // The comparison is made in the handler, on the parsed field, so only a short verdict has to
    // travel back.
    const char* verdict = ex.Req().header.Get("X-Long") == long_value ? "intact" : "damaged";
    co_await ex.String(200, verdict);
  });
  auto written = std::make_shared<std::string>();
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + long_value + "\r\nConnection: close\r\n\r\n";
  loop.Run([&]() -> asio::awaitable<void> {
    co_await server.ServeStream(std::make_unique<testing::PieceStream>(loop.ex(), request, request.size(), written));
  });
  server.Close();
  EXPECT_NE(written->find("intact"), std::string::npos) << written->substr(0, 200);
}

TEST(Server, FlushedAnswersStreamInChunks) {
  Loop loop;
  std::promise<void> go_on;
  // The handler polls this future with a zero wait and sleeps in between, because blocking on it
  // would hold a loop thread that the client side may need.
  auto go_on_f = go_on.get_future().share();
  TestServer srv(loop, [&](Exchange& ex) -> asio::awaitable<void> {
    ex.Header("Content-Type", "application/x-ndjson");
    (void)co_await ex.Writer().Write(std::string_view("{\"n\":1}\n"));
    (void)co_await ex.Writer().Flush();
    while (go_on_f.wait_for(0s) != std::future_status::ready) co_await Sleep(5ms);
    (void)co_await ex.Writer().Write(std::string_view("{\"n\":2}\n"));
  });
  Client client(Transport::New(loop.ex()));
  loop.Run([&]() -> asio::awaitable<void> {
    auto req = NewRequest({}, "GET", srv.url("/stream"));
    auto r = co_await client.Do(*req);
    // EXPECT with a separate co_return, here and in the other coroutines: the ASSERT macros use a
    // plain return, which a coroutine does not allow.
    EXPECT_TRUE(r.has_value());
    if (!r) co_return;
    // The head left with the first flush, when the total length was not yet known, so the answer
    // has to be chunked and the client reports its length as -1.
    EXPECT_EQ(r->header.Get("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r->content_length, -1);
    std::uint8_t buf[64];
    auto n = co_await r->body->Read(buf);  // arrives before the handler goes on
    EXPECT_TRUE(n.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n.value_or(0)), "{\"n\":1}\n");
    // Released only after the first piece has been read. If the flush kept that piece back, the
    // handler and the client would wait for each other.
    go_on.set_value();
    std::string rest = co_await BodyText(*r);
    EXPECT_EQ(rest, "{\"n\":2}\n");
  });
}

TEST(Server, LargeAnswersAndUploadsKeepEveryByte) {
  Loop loop;
  // 6291579 bytes, which is no multiple of the 50000-byte reads, the 100000-byte writes or 4096,
  // so the last step in each direction is a partial one.
  constexpr std::size_t kSize = 6 * 1024 * 1024 + 123;
  // The letter depends on the absolute offset. The i / 4096 term shifts the sequence by one at
  // each 4096-byte block: offset 4096 gives 'v', where i * 7 alone would give 'u'. Data displaced
  // by a block is therefore noticed.
  auto pattern = [](std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); };
  TestServer srv(loop, [&](Exchange& ex) -> asio::awaitable<void> {
    if (ex.Req().method == "PUT") {
      std::vector<std::uint8_t> buf(50000);
      std::size_t pos = 0;
      bool same = true;
      for (;;) {
        auto n = co_await ex.Req().body->Read(buf);
        // A failed read ends the loop just as the end of the body does, but the count in the
        // answer then falls short and the client's comparison fails.
        if (!n || *n == 0) break;
        // Checked at pos + i, the offset in the whole body, so it does not matter how the bytes
        // were divided among reads.
        for (std::size_t i = 0; i < *n; ++i) same = same && static_cast<char>(buf[i]) == pattern(pos + i);
        pos += *n;
      }
      std::string answer = std::to_string(pos) + (same ? " same" : " different");
      co_await ex.String(200, answer);
      co_return;
    }
    std::string piece;
    for (std::size_t pos = 0; pos < kSize;) {
      // Gives 62 full pieces and a last one of 91579 bytes.
      std::size_t n = std::min<std::size_t>(100000, kSize - pos);
      piece.resize(n);
      for (std::size_t i = 0; i < n; ++i) piece[i] = pattern(pos + i);
      auto w = co_await ex.Writer().Write(piece);
      if (!w) co_return;
      pos += n;
    }
  });
  Client client(Transport::New(loop.ex()));
  loop.Run([&]() -> asio::awaitable<void> {
    auto r = co_await client.Get({}, srv.url("/big"));
    EXPECT_TRUE(r.has_value());
    if (!r) co_return;
    std::string body = co_await BodyText(*r);
    EXPECT_EQ(body.size(), kSize);
    bool same = body.size() == kSize;
    // The size check comes first and guards the loop; the loop stops at the first wrong byte.
    for (std::size_t i = 0; same && i < body.size(); ++i) same = body[i] == pattern(i);
    EXPECT_TRUE(same);

    // And the other way, chunked (unknown length) and with a length.
    std::string up(kSize, 0);
    for (std::size_t i = 0; i < kSize; ++i) up[i] = pattern(i);
    for (bool chunked : {true, false}) {
      // A length of -1 means unknown and makes the client send chunks; the other pass sends the
      // same bytes under a Content-Length, so both ways of reading a body are covered.
      auto req = NewRequest({}, "PUT", srv.url("/up"), StringBody(up), chunked ? -1 : static_cast<std::int64_t>(kSize));
      auto u = co_await client.Do(*req);
      EXPECT_TRUE(u.has_value());
      if (u) {
        std::string answer = co_await BodyText(*u);
        EXPECT_EQ(answer, std::to_string(kSize) + " same");
      }
    }
  });
}

// A body read into a large buffer with nothing buffered goes straight from
// the connection into that buffer; it takes the body's bytes and not one of
// the request that follows it on the connection.
TEST(Server, LargeBodyReadsStopAtTheBodysEnd) {
  Loop loop;
  std::promise<void> reading;
  TestServer srv(loop, [&](Exchange& ex) -> asio::awaitable<void> {
    if (ex.Req().method != "PUT") {
      co_await ex.String(200, "next " + ex.Req().target);
      co_return;
    }
    // Signalled before the first read, so the test can hold the body back until the handler is
    // running and none of it has come in along with the head. Only the single PUT reaches this
    // line, so the promise is set once.
    reading.set_value();
    // 65536 bytes is more than the 20000-byte body and the next request together. What stops the
    // read at the body's end must be the declared length, not a full buffer.
    std::vector<std::uint8_t> buf(64 * 1024);
    std::string body;
    for (;;) {
      auto n = co_await ex.Req().body->Read(buf);
      if (!n) {
        co_await ex.String(400, n.error().Message());
        co_return;
      }
      if (*n == 0) break;
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    std::string answer = "put " + std::to_string(body.size());
    // Bytes taken from the following GET would raise the count above 20000 and turn "x" into
    // "mixed".
    answer += body.find_first_not_of('x') == std::string::npos ? " x" : " mixed";
    co_await ex.String(200, answer);
  });
  RawConn c(srv.port());
  c.Send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n");
  // The head is in and the handler reads: the body and the next request
  // arrive together.
  ASSERT_EQ(reading.get_future().wait_for(5s), std::future_status::ready);
  c.Send(std::string(20000, 'x') + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.ReadUntil("next /after");
  EXPECT_NE(got.find("put 20000 x"), std::string::npos) << got;
  EXPECT_NE(got.find("next /after"), std::string::npos) << got;
}

TEST(Server, DisconnectEndsTheRequestContext) {
  Loop loop;
  std::promise<std::string> ended;
  TestServer srv(loop, [&](Exchange& ex) -> asio::awaitable<void> {
    // Sends no answer and reads nothing; it resumes only when the context ends, so the server must
    // notice the disconnect by itself while the handler is idle.
    co_await utils::AsyncWait(ex.Ctx());
    ended.set_value(ex.Ctx().Err().Message());
  });
  {
    RawConn c(srv.port());
    c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    // Gives the server time to take the request and start the handler, so that the close falls in
    // the middle of a request.
    std::this_thread::sleep_for(50ms);
    c.Close();
  }
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
}

TEST(Server, UnreadBodiesAreDrainedOrTheConnectionClosed) {
  Loop loop;
  ServerOptions opts;
  // Lies between the two unread bodies below: 10 bytes may be skipped, 100000 may not.
  opts.max_unread_body_drain = 1000;
  TestServer srv(loop, [](Exchange& ex) -> asio::awaitable<void> { co_await ex.String(200, "ignored"); }, opts);
  RawConn c(srv.port());
  // A small unread body is skipped and the connection serves the next request.
  c.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  // Both answers contain the word, so the wait is for its second occurrence; that answer shows
  // that the ten digits were skipped and not parsed as a request.
  std::string got = c.ReadUntil("ignored", 2);
  EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
  // A large one ends the connection after the answer.
  c.Send("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'z'));
  // Just 5000 of the 100000 declared bytes are ever sent. A server that insisted on draining the
  // rest would wait for bytes that do not come.
  std::string last = c.ReadAll();
  EXPECT_NE(last.find("200 OK"), std::string::npos) << last;
}

TEST(Server, BrokenHandlersNeverLookLikeCompleteAnswers) {
  Loop loop;
  TestServer srv(loop, [](Exchange& ex) -> asio::awaitable<void> {
    if (ex.Req().Path() == "/throw") throw std::runtime_error("boom");
    if (ex.Req().Path() == "/short") {
      // Promises 100 bytes and delivers 9. The flush puts the head on the wire, so the server can
      // no longer change the status and can signal the failure only by closing.
      ex.Header("Content-Length", "100");
      (void)co_await ex.Writer().Write(std::string_view("only this"));
      (void)co_await ex.Writer().Flush();
      co_return;
    }
    co_await ex.String(200, "ok");
  });
  {
    RawConn c(srv.port());
    c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.ReadAll(), "");  // dropped without an answer
  }
  {
    RawConn c(srv.port());
    c.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = c.ReadAll();  // the peer closes: the body is visibly short
    EXPECT_NE(got.find("Content-Length: 100"), std::string::npos);
    EXPECT_EQ(got.substr(got.size() - 9), "only this");
  }
}

TEST(Server, Http10GetsCloseDelimitedOrKeptAliveAnswers) {
  Loop loop;
  TestServer srv(loop, [](Exchange& ex) -> asio::awaitable<void> {
    (void)co_await ex.Writer().Write(std::string_view("part1"));
    // The flush sends the head before the length is known. HTTP/1.0 has no chunked coding, so the
    // end of the connection has to mark the end of the body. Without the flush both parts are
    // still held when the handler returns, and the length, 5 + 5 = 10, can be stated.
    if (ex.Req().Path() == "/stream") (void)co_await ex.Writer().Flush();
    (void)co_await ex.Writer().Write(std::string_view("part2"));
  });
  {
    RawConn c(srv.port());
    c.Send("GET /stream HTTP/1.0\r\n\r\n");
    std::string got = c.ReadAll();
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK", 0), 0u) << got;
    EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(got.substr(got.size() - 10), "part1part2");
  }
  {
    RawConn c(srv.port());
    // HTTP/1.0 closes by default, so keeping the connection has to be requested and confirmed in
    // the answer.
    c.Send("GET /fixed HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string got = c.ReadUntil("part1part2");
    EXPECT_NE(got.find("Connection: keep-alive"), std::string::npos) << got;
    EXPECT_NE(got.find("Content-Length: 10"), std::string::npos) << got;
  }
}

TEST(Server, ShutdownClosesIdleConnectionsAndWaitsForRequestsInFlight) {
  Loop loop;
  std::atomic<int> finished{0};
  std::promise<void> started;
  auto server = std::make_unique<TestServer>(loop, [&](Exchange& ex) -> asio::awaitable<void> {
    if (ex.Req().Path() == "/slow") {
      started.set_value();
      co_await Sleep(300ms);
      ++finished;
    }
    co_await ex.String(200, "done");
  });
  RawConn idle(server->port());
  idle.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waiting for the answer makes sure that this connection is between requests when the shutdown
  // begins.
  idle.ReadUntil("done");
  RawConn busy(server->port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Without this wait the shutdown could start before the slow request is in flight, and there
  // would be nothing for it to wait for.
  started.get_future().wait();

  auto t0 = std::chrono::steady_clock::now();
  auto res = loop.Run([&]() -> asio::awaitable<utils::Result<void>> {
    auto [ctx, cancel] = utils::Context::WithTimeout({}, 5s);
    co_return co_await server->server().Shutdown(ctx);
  });
  EXPECT_TRUE(res.has_value());
  // The handler's 300 ms began slightly before t0, so the bound is looser than 300; a shutdown
  // that did not wait would return far sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_EQ(finished.load(), 1);
  EXPECT_TRUE(idle.PeerClosed());
  std::string got = busy.ReadAll();
  // The answer is written after the shutdown began, so it must tell the client not to reuse the
  // connection, although the request did not ask for that.
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_NE(got.find("done"), std::string::npos) << got;
  // No new connections are accepted.
  EXPECT_THROW(RawConn(server->port()), boost::system::system_error);
}

TEST(Server, ShutdownThatRunsOutOfTimeCancelsRequests) {
  Loop loop;
  std::promise<void> started;
  std::promise<std::string> ended;
  TestServer srv(loop, [&](Exchange& ex) -> asio::awaitable<void> {
    started.set_value();
    co_await utils::AsyncWait(ex.Ctx());
    // Reports the cause and not the plain error, so the test can tell a cancel by the server from
    // a client that went away.
    ended.set_value(ex.Ctx().Cause().Message());
  });
  RawConn busy(srv.port());
  busy.Send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
  started.get_future().wait();
  auto res = loop.Run([&]() -> asio::awaitable<utils::Result<void>> {
    // The handler ends only when its context does, so these 100 ms are certain to run out.
    // Shutdown must then return the deadline error and also cancel the request.
    auto [ctx, cancel] = utils::Context::WithTimeout({}, 100ms);
    co_return co_await srv.server().Shutdown(ctx);
  });
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(utils::DeadlineExceeded()));
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "http: server closed");
}

}  // namespace
}  // namespace norvane::http

namespace norvane::http {
namespace {

// Close comes from another thread while the accept loop takes connections
// and asks for the next one; with two loop threads the two meet on the
// acceptor unless the listener keeps them on one strand.
TEST(Listener, CloseWhileAcceptingIsSafe) {
  Loop loop;
  // The clash depends on timing, so one round proves little; many short rounds give it many
  // chances.
  for (int round = 0; round < 300; ++round) {
    // Port 0 lets the system choose a free port for each round; the dialer takes the real one from
    // the listener.
    auto l = TcpListener::Listen(loop.ex(), "127.0.0.1:0");
    ASSERT_TRUE(l);
    auto listener = *l;
    std::atomic<int> accepted{0};
    // The future lets the test thread wait for the accept loop with a time limit, so a lost close
    // shows as a failure and not as a hang.
    auto done = asio::co_spawn(
        loop.io(),
        [listener, &accepted]() -> asio::awaitable<void> {
          for (;;) {
            auto s = co_await listener->Accept();
            // Close must make the pending or next Accept fail; this is the loop's only way out.
            // Accepted connections are dropped at once, as only the accepting matters.
            if (!s) co_return;
            ++accepted;
          }
        },
        asio::use_future);
    std::atomic<bool> stop{false};
    // The port is copied on the test thread before the dialer starts, so the dialer never touches
    // the listener while it is being closed.
    std::thread dialer([&, port = listener->Port()] {
      while (!stop) {
        try {
          RawConn c(port);
        } catch (const boost::system::system_error&) {
          return;  // closed
        }
      }
    });
    while (accepted < 1 + round % 7) std::this_thread::yield();
    listener->Close();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "round " << round;
    stop = true;
    // The thread uses the round's locals by reference and must be joined before they go;
    // destroying a joinable std::thread ends the program.
    dialer.join();
  }
}

}  // namespace
}  // namespace norvane::http
