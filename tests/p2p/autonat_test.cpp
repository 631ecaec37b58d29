// AutoNAT v1: the message codec against frames made by js-libp2p's encoder
// (fuzz/corpus/autonat, written by tools/testpeer/autonat_corpus.mjs), the
// dial-back plan (only the observed IP, capped), the service over an
// in-memory pipe with a fake dialler (hostile requests, rate limits on an
// injected clock, the bound on running dial-backs, time limits) and
// Host::DialProbe plus the service between two hosts of ours on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fstream>
#include <iterator>
#include <set>

#include "host_test_util.hpp"
#include "p2p/autonat.hpp"
#include "p2p/autonat_message.hpp"
#include "p2p/protobuf.hpp"
#include "p2p/signal.hpp"
#include "p2p/varint.hpp"
#include "pipe.hpp"
#include "utils/context_asio.hpp"

namespace norvane::p2p {
namespace {

namespace asio = boost::asio;
using testing::Collector;
using testing::IoRunner;
using utils::Result;
using Bytes = std::vector<std::uint8_t>;

// The peer of the js fixtures (Ed25519 seed of 32 bytes 0x07).
constexpr std::string_view kJsFixturePeer = "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7";

// A file that can't be opened only records a failure here. The function then returns an empty
// vector, so the caller goes on and fails again when it decodes nothing.
Bytes ReadFixture(std::string_view name) {
  std::ifstream f(std::string(NORVANE_SOURCE_DIR) + "/fuzz/corpus/autonat/" + std::string(name) + ".bin",
                  std::ios::binary);
  EXPECT_TRUE(f) << name;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The seed is one byte repeated 32 times, so the same number gives the same peer id in each run
// and different numbers give different peers.
PeerId PeerFromSeed(std::uint8_t b) {
  Bytes seed(32, b);
  return PeerId::FromPublicKey(Ed25519PrivateKey::FromSeed(seed)->PublicKey());
}

// A string that doesn't parse records a failure and yields an empty Multiaddr, so code that
// indexes into Components() has to check Empty() first.
Multiaddr MA(std::string_view s) {
  auto m = Multiaddr::Parse(s);
  EXPECT_TRUE(m) << s;
  return m ? *m : Multiaddr();
}

// The id is written as given and compared with nothing, which lets a test claim to be another
// peer. Addresses go through MA, so they are well formed; a request with broken address bytes has
// to be built by hand with pb::Writer.
AutonatMessage DialRequest(const PeerId& id, const std::vector<std::string>& addrs) {
  AutonatMessage m;
  m.type = static_cast<std::uint64_t>(AutonatType::kDial);
  auto& p = m.dial.emplace().peer.emplace();
  p.id = id.Bytes();
  for (const auto& a : addrs) p.addrs.push_back(MA(a).Bytes());
  return m;
}

// The prefix counts the body alone: {0x08, 0x00} becomes {0x02, 0x08, 0x00}. The body isn't
// checked, so broken messages can be framed correctly too.
Bytes Frame(const Bytes& body) {
  Bytes out;
  AppendVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ---- the codec against js-libp2p's frames -----------------------------------

TEST(AutonatMessageTest, DecodesAndReencodesFramesMadeByJsLibp2p) {
  auto req_bytes = ReadFixture("dial_request");
  auto req = DecodeAutonatFrame(req_bytes);
  ASSERT_TRUE(req) << req.error().Message();
  // Compared with a bare number rather than with AutonatType, so that renumbering the enum can't
  // go unnoticed; the same goes for the 1 expected of the responses below.
  EXPECT_EQ(req->type, 0u);
  // Must be an ASSERT: the lines below dereference all three optionals.
  ASSERT_TRUE(req->dial && req->dial->peer && req->dial->peer->id);
  EXPECT_EQ(PeerId::FromBytes(*req->dial->peer->id)->ToString(), kJsFixturePeer);
  std::vector<std::string> addrs;
  for (const auto& a : req->dial->peer->addrs) addrs.push_back(Multiaddr::FromBytes(a)->ToString());
  // The codec hands addresses on in the order and form they came in. The third keeps its /p2p
  // suffix, since dropping it is the work of PlanDialBack, not of decoding.
  EXPECT_EQ(addrs, (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/udp/4001/quic-v1",
                                             "/ip4/127.0.0.1/tcp/4002/p2p/" + std::string(kJsFixturePeer)}));
  // Equal bytes ask for more than equal fields: the order of the fields and the choice of which
  // ones to write must match the js encoder as well.
  EXPECT_EQ(EncodeAutonatFrame(*req), req_bytes);

  struct Case {
    const char* file;
    AutonatStatus status;
    std::string text;
    std::string addr;
  };
  // An empty text or addr here means that none is expected in the decoded response. Only the first
  // two cases carry an address.
  const Case cases[] = {
      {"dial_response_ok", AutonatStatus::kOk, "", "/ip4/127.0.0.1/tcp/4001"},
      {"dial_response_error", AutonatStatus::kDialError, "dial failed", "/ip4/127.0.0.1/tcp/4001"},
      {"dial_response_refused", AutonatStatus::kDialRefused, "no dialable addresses", ""},
      {"dial_response_bad_request", AutonatStatus::kBadRequest, "missing peer info", ""},
      {"dial_response_internal_error", AutonatStatus::kInternalError, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto js = ReadFixture(c.file);
    auto m = DecodeAutonatFrame(js);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->type, 1u);
    ASSERT_TRUE(m->dial_response);
    EXPECT_EQ(m->dial_response->status, static_cast<std::uint64_t>(c.status));
    // This can't tell a missing text from an empty one; the byte comparison at the end of the loop
    // can.
    EXPECT_EQ(m->dial_response->status_text.value_or(""), c.text);
    EXPECT_EQ(m->dial_response->addr ? Multiaddr::FromBytes(*m->dial_response->addr)->ToString() : "", c.addr);
    // What we send for the same answer is byte for byte what js sends.
    std::optional<Multiaddr> addr;
    // Left unset for an empty string, because a response without an address differs on the wire
    // from one with an empty address field.
    if (!c.addr.empty()) addr = MA(c.addr);
    EXPECT_EQ(EncodeAutonatFrame(AutonatMessage::Response(c.status, c.text, addr)), js);
  }
}

TEST(AutonatMessageTest, FramesOutsideTheLimitsAreRejected) {
  // One byte more than the limit, with the whole body present, so the frame isn't cut short.
  Bytes big(kMaxAutonatMessage + 1, 0);
  EXPECT_FALSE(DecodeAutonatFrame(Frame(big)));                     // over the limit
  // The high bit of 0x80 says another length byte follows, and none does.
  EXPECT_FALSE(DecodeAutonatFrame(Bytes{0x80}));                    // varint cut short
  // The prefix promises five bytes and two follow.
  EXPECT_FALSE(DecodeAutonatFrame(Bytes{0x05, 0x08, 0x00}));        // body cut short
  // The prefix of 2 covers 08 00, which leaves the last 08 over. A frame must fill its input
  // exactly.
  EXPECT_FALSE(DecodeAutonatFrame(Bytes{0x02, 0x08, 0x00, 0x08}));  // bytes after the frame
  // A protobuf tag is the field number shifted left by three, plus the wire type. 0x0a is field 1
  // with wire type 2 (length-delimited), while type is a varint and needs 0x08.
  EXPECT_FALSE(AutonatMessage::Decode(Bytes{0x0a, 0x00}));          // type as bytes
  // 0x10 is field 2 as a varint; dial is a nested message and needs 0x12.
  EXPECT_FALSE(AutonatMessage::Decode(Bytes{0x10, 0x01}));          // dial as a varint
  // Dial has three bytes, 0a 05 00. Inside it, peer claims five bytes but only one is left, so the
  // inner length must be checked against dial's end.
  EXPECT_FALSE(AutonatMessage::Decode(Bytes{0x12, 0x03, 0x0a, 0x05, 0x00}));  // peer overruns dial
  // 0x20 is field 4 as a varint. The message also has no dial and still decodes: whether a needed
  // part is missing is decided later, by the service.
  EXPECT_TRUE(AutonatMessage::Decode(Bytes{0x08, 0x00, 0x20, 0x07}));         // unknown field skipped
}

// ---- the dial-back plan ----------------------------------------------------------

TEST(AutonatPlanTest, PublicAddressesAreToldApart) {
  struct Case {
    const char* ip;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},        {"1.1.1.1", true},         {"10.1.2.3", false},     {"172.16.0.1", false},
      {"172.32.0.1", true},     {"192.168.1.1", false},    {"127.0.0.1", false},    {"169.254.1.1", false},
      {"100.64.0.1", false},    {"100.128.0.1", true},     {"0.0.0.0", false},      {"224.0.0.1", false},
      {"255.255.255.255", false}, {"192.0.2.1", false},    {"198.51.100.7", false}, {"203.0.113.9", false},
      {"198.18.0.1", false},    {"2606:4700::1111", true}, {"::1", false},          {"::", false},
      {"fe80::1", false},       {"fd00::1", false},        {"ff02::1", false},      {"2001:db8::1", false},
      {"::ffff:8.8.8.8", true}, {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto m = MA(std::string(std::string_view(c.ip).find(':') == std::string_view::npos ? "/ip4/" : "/ip6/") + c.ip);
    ASSERT_FALSE(m.Empty()) << c.ip;
    EXPECT_EQ(IsPublicIp(m.Components()[0].value), c.is_public) << c.ip;
  }
  EXPECT_TRUE(IsLoopbackIp(MA("/ip4/127.9.9.9").Components()[0].value));
  EXPECT_TRUE(IsLoopbackIp(MA("/ip6/::1").Components()[0].value));
  EXPECT_FALSE(IsLoopbackIp(MA("/ip6/::2").Components()[0].value));
}

// The observed port, 50000, is in none of the requested addresses. Only the IP is compared,
// because the source port of an outgoing connection doesn't tell where the peer listens.
TEST(AutonatPlanTest, KeepsOnlyAddressesOfTheObservedIp) {
  const PeerId me = PeerFromSeed(1);
  const PeerId other = PeerFromSeed(2);
  const std::string mine = "/p2p/" + me.ToString();
  // A /p2p suffix naming someone else rules an address out even when its IP matches. The
  // requester's own suffix is removed, which is why port 4001 with and without it counts as one
  // address.
  const std::string theirs = "/p2p/" + other.ToString();
  DialBackPolicy policy;  // the production rule: public only
  struct Case {
    const char* name;
    std::string observed;
    std::vector<std::string> addrs;
    AutonatStatus status;
    std::vector<std::string> planned;
  };
  // Plain data: nothing is dialled here.
  const Case cases[] = {
      {"same public ip, tcp and quic", "/ip4/8.8.8.8/tcp/50000",
       {"/ip4/8.8.8.8/tcp/4001", "/ip4/8.8.8.8/udp/4001/quic-v1" + mine},
       AutonatStatus::kOk,
       {"/ip4/8.8.8.8/tcp/4001", "/ip4/8.8.8.8/udp/4001/quic-v1"}},
      {"another ip is never kept", "/ip4/8.8.8.8/tcp/50000",
       {"/ip4/1.1.1.1/tcp/4001", "/ip4/8.8.8.8/tcp/4002"},
       AutonatStatus::kOk,
       {"/ip4/8.8.8.8/tcp/4002"}},
      {"only other ips", "/ip4/8.8.8.8/tcp/50000", {"/ip4/1.1.1.1/tcp/4001"}, AutonatStatus::kDialRefused, {}},
      {"names, other transports, another peer", "/ip4/8.8.8.8/tcp/50000",
       {"/dns4/example.com/tcp/4001", "/ip4/8.8.8.8/tcp/4001/ws", "/ip4/8.8.8.8/tcp/4001" + theirs,
        "/ip4/8.8.8.8/udp/4001", "/ip4/8.8.8.8/tcp/4001/p2p-circuit"},
       AutonatStatus::kDialRefused,
       {}},
      {"duplicates once", "/ip4/8.8.8.8/tcp/50000",
       {"/ip4/8.8.8.8/tcp/4001", "/ip4/8.8.8.8/tcp/4001" + mine},
       AutonatStatus::kOk,
       {"/ip4/8.8.8.8/tcp/4001"}},
      {"private requester", "/ip4/10.0.0.5/tcp/50000", {"/ip4/10.0.0.5/tcp/4001"}, AutonatStatus::kDialRefused, {}},
      {"loopback requester without the test option", "/ip4/127.0.0.1/tcp/50000", {"/ip4/127.0.0.1/tcp/4001"},
       AutonatStatus::kDialRefused, {}},
      {"ip6", "/ip6/2606:4700::1111/tcp/50000",
       {"/ip6/2606:4700::1111/tcp/4001", "/ip6/2606:4700::1112/tcp/4001"},
       AutonatStatus::kOk,
       {"/ip6/2606:4700::1111/tcp/4001"}},
      {"capped", "/ip4/8.8.8.8/tcp/50000",
       {"/ip4/8.8.8.8/tcp/1", "/ip4/8.8.8.8/tcp/2", "/ip4/8.8.8.8/tcp/3", "/ip4/8.8.8.8/tcp/4", "/ip4/8.8.8.8/tcp/5"},
       AutonatStatus::kOk,
       {"/ip4/8.8.8.8/tcp/1", "/ip4/8.8.8.8/tcp/2", "/ip4/8.8.8.8/tcp/3", "/ip4/8.8.8.8/tcp/4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = PlanDialBack(DialRequest(me, c.addrs), me, MA(c.observed), policy);
    // The field holds kOk when at least one address is left to dial, and otherwise the status to
    // answer with.
    EXPECT_EQ(plan.refusal, c.status) << plan.text;
    std::vector<std::string> got;
    for (const auto& a : plan.addrs) got.push_back(a.ToString());
    // The order counts too. In the capped case ports 1 to 5 are asked for and the plan is 1, 2, 3,
    // 4: the first four in the order of the request.
    EXPECT_EQ(got, c.planned);
  }
}

// ---- the service over a pipe ---------------------------------------------------

// Dials nothing: records what it was asked and answers by port, or waits to
// be released (or for its context to end).
struct FakeDialer {
  explicit FakeDialer(asio::any_io_executor ex) : entered_signal(ex), release(ex) {}
  // Ports that answer; a dial to another port fails with "connection refused".
  std::set<std::uint16_t> dialable;
  bool hold = false;
  bool closed = false;  // answers as a dialler whose host is gone
  std::vector<Multiaddr> dialed;
  // Counts calls for the whole test, while a test may clear dialed between its cases.
  std::size_t entered = 0;
  // Dials that were still held when their context ended, as opposed to those let go by the test.
  std::size_t saw_ctx_end = 0;
  detail::Signal entered_signal;
  detail::Signal release;
  // Stays true once set, so dials that start after the release pass straight through even though
  // hold is still on.
  bool released = false;

  // The returned function keeps a pointer to this object, so the dialler must outlive every
  // service built on it. It takes the TCP port without checking that there is one, so tests that
  // get as far as the port lookup must ask for TCP addresses.
  DialBackFunc Func() {
    return [this](PeerId, Multiaddr addr, utils::Context ctx) -> asio::awaitable<Result<void>> {
      dialed.push_back(addr);
      ++entered;
      entered_signal.Notify();
      if (hold) {
        // Released by the test, or ended by the service's time limit.
        auto ex = co_await asio::this_coro::executor;
        // The callback only posts, so that Notify runs on the dial's own executor and not inside
        // the call that ends the context. A wake-up doesn't say what caused it, hence the loop
        // that looks at both flags again.
        auto reg = ctx.OnDone([this, ex] { asio::post(ex, [this] { release.Notify(); }); });
        while (!released && !ctx.Done()) co_await release.Wait();
        // Looked at before anything else, so a dial whose time ran out counts as ended even if it
        // was released at the same moment. The cause is passed on for the service to see.
        if (ctx.Done()) {
          ++saw_ctx_end;
          co_return utils::Fail(ctx.Cause());
        }
      }
      // Comes before the port lookup: a dialler that is gone fails for dialable ports too. The
      // service tells this error from an ordinary failed dial and answers kInternalError instead
      // of kDialError.
      if (closed) co_return utils::Fail(DialerClosedError());
      if (dialable.contains(*addr.TcpPort())) co_return utils::Ok();
      co_return utils::Fail("connection refused");
    };
  }
};

// Reads one length-prefixed answer; an error when the stream is reset first.
asio::awaitable<Result<AutonatMessage>> ReadAnswer(utils::ByteStream& s) {
  VarintReader len;
  for (;;) {
    // The length is read one byte at a time, because a larger read could swallow the start of the
    // body before its size is known.
    std::uint8_t b = 0;
    auto n = co_await s.ReadSome(std::span(&b, 1));
    if (!n) co_return utils::Fail(n.error());
    // A read of zero bytes is the end of the stream. Without this check the loop would push a byte
    // that was never received.
    if (*n == 0) co_return utils::Fail("stream ended without an answer");
    auto done = len.Push(b);
    if (!done) co_return utils::Fail(done.error());
    if (*done) break;
  }
  Bytes body(len.Value());
  if (auto r = co_await ReadExactly(s, body, "answer cut short"); !r) co_return utils::Fail(r.error());
  co_return AutonatMessage::Decode(body);
}

class AutonatServiceTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so no coroutine is left running that could touch
  // dialer_ or now_ afterwards.
  void TearDown() override { io_.Stop(); }

  std::shared_ptr<AutonatService> Service(AutonatOptions o = {}) {
    o.policy.allow_loopback = true;
    if (!o.clock) o.clock = [this] { return now_; };
    return std::make_shared<AutonatService>(dialer_.Func(), std::move(o));
  }

  // One request stream: writes `bytes` (then closes our side when asked)
  // and reads the answer.
  asio::awaitable<Result<AutonatMessage>> Exchange(std::shared_ptr<AutonatService> svc, Bytes bytes, PeerId from,
                                                   bool close_write = true,
                                                   std::string observed = "/ip4/127.0.0.1/tcp/40000") {
    auto [client, server] = testing::MakePipe(io_.Ex());
    auto info = std::make_shared<ConnectionInfo>();
    info->direction = Direction::kInbound;
    // This is who the connection says the peer is. The service compares it with the id inside the
    // request, so a test can make the two differ.
    info->remote_peer = std::move(from);
    info->remote_addr = MA(observed);
    info->local_addr = MA("/ip4/127.0.0.1/tcp/4001");
    auto stream = std::make_unique<Stream>(std::move(server), std::string(kAutonatProtocol), info);
    // Serve has to run alongside this coroutine: it waits for the bytes written below, so awaiting
    // it here would never get to the write.
    asio::co_spawn(io_.Ex(), svc->Serve(std::move(stream)), asio::detached);
    if (auto w = co_await client->WriteAll(bytes); !w) co_return utils::Fail(w.error());
    // Lets the service see that a cut-off request has ended and answer it; with our side open it
    // would wait for more bytes until its read limit. The result is dropped because the answer
    // read next decides the test.
    if (close_write) (void)co_await client->CloseWrite();
    co_return co_await ReadAnswer(*client);
  }

  asio::awaitable<Result<AutonatMessage>> Ask(std::shared_ptr<AutonatService> svc, const PeerId& from,
                                              std::vector<std::string> addrs) {
    auto bytes = EncodeAutonatFrame(DialRequest(from, addrs));
    // The id in the request and the connection's peer are the same, so the identity check passes.
    // Our write side stays open, which also shows that a complete frame is answered without
    // waiting for the end of the stream.
    co_return co_await Exchange(std::move(svc), std::move(bytes), from, false);
  }

  // A failed ASSERT here leaves only this helper, not the test that called it, so a caller that
  // goes on to use the answer must check it again. An empty text means the text isn't compared.
  static void ExpectStatus(const Result<AutonatMessage>& r, AutonatStatus status, std::string_view text = {}) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->type, static_cast<std::uint64_t>(AutonatType::kDialResponse));
    ASSERT_TRUE(r->dial_response);
    EXPECT_EQ(r->dial_response->status, static_cast<std::uint64_t>(status))
        << r->dial_response->status_text.value_or("");
    if (!text.empty()) {
      EXPECT_EQ(r->dial_response->status_text.value_or(""), text);
    }
  }

  IoRunner io_{1};
  // Moves only when a test adds to it, so the rate-limit windows don't depend on how fast the test
  // runs.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  // Declared after io_ because its signals are built on io_'s executor.
  FakeDialer dialer_{io_.Ex()};
  PeerId me_ = PeerFromSeed(1);
};

TEST_F(AutonatServiceTest, HostileAndInvalidRequestsGetTheRightAnswer) {
  dialer_.dialable = {4001};
  const PeerId other = PeerFromSeed(2);
  const std::string mine = "/p2p/" + me_.ToString();
  auto body = [](auto fill) {
    pb::Writer w;
    fill(w);
    return w.Take();
  };
  // Wraps raw peer info in a request that is otherwise valid: peer is field 1 of dial, type is
  // field 1 of the message and dial is field 2. Whatever the service objects to must then lie in
  // the peer info.
  auto request_with_peer = [&](Bytes peer_info) {
    pb::Writer dial;
    dial.Message(1, peer_info);
    pb::Writer m;
    m.Varint(1, 0);
    m.Message(2, dial.Data());
    return Frame(m.Take());
  };
  Bytes many;
  {
    std::vector<std::string> addrs;
    // A hundred addresses, ports 5000 to 5099, all on the observed IP and none dialable. Each try
    // fails, so the number of dials shows the cap itself: 4.
    for (int port = 5000; port < 5100; ++port) addrs.push_back("/ip4/127.0.0.1/tcp/" + std::to_string(port));
    many = EncodeAutonatFrame(DialRequest(me_, addrs));
  }
  Bytes oversized;
  AppendVarint(oversized, kMaxAutonatMessage + 1);
  // Only 16 bytes follow a prefix that claims more than the limit. The expected answer is "message
  // too large" and not "truncated message", so the length must be refused before the body is read.
  oversized.resize(oversized.size() + 16, 0x08);
  // The value 3 spread over two bytes, where 0x03 alone would do. Length prefixes must use the
  // shortest form.
  Bytes non_minimal_length{0x83, 0x00};

  struct Case {
    const char* name;
    Bytes bytes;
    AutonatStatus status;
    std::size_t dials;
    std::string text = {};
  };
  const std::vector<Case> cases = {
      {"oversized length prefix", oversized, AutonatStatus::kBadRequest, 0, "message too large"},
      {"truncated varint", {0x80}, AutonatStatus::kBadRequest, 0, "truncated message length"},
      {"non-minimal varint", non_minimal_length, AutonatStatus::kBadRequest, 0, "malformed message length"},
      {"truncated body", {0x0a, 0x08, 0x00}, AutonatStatus::kBadRequest, 0, "truncated message"},
      {"nothing at all", {}, AutonatStatus::kBadRequest, 0, "empty request"},
      {"garbage protobuf", {0x03, 0xff, 0xff, 0xff}, AutonatStatus::kBadRequest, 0, "malformed message"},
      {"wrong message type", Frame(body([](pb::Writer& w) { w.Varint(1, 1); })), AutonatStatus::kBadRequest, 0},
      {"unknown message type", Frame(body([](pb::Writer& w) { w.Varint(1, 7); })), AutonatStatus::kBadRequest, 0},
      {"no type", Frame(body([](pb::Writer& w) { w.Message(2, {}); })), AutonatStatus::kBadRequest, 0},
      {"missing dial", Frame(body([](pb::Writer& w) { w.Varint(1, 0); })), AutonatStatus::kBadRequest, 0,
       "missing dial info"},
      {"missing peer info", Frame(body([](pb::Writer& w) {
         w.Varint(1, 0);
         // Dial is present but empty, which gets a different text from a request with no dial at
         // all.
         w.Message(2, {});
       })),
       AutonatStatus::kBadRequest, 0, "missing peer info"},
      {"peer info without id", request_with_peer(body([&](pb::Writer& w) { w.Bytes(2, MA("/ip4/127.0.0.1/tcp/4001").Bytes()); })),
       AutonatStatus::kBadRequest, 0, "missing peer info"},
      {"unparsable peer id", request_with_peer(body([](pb::Writer& w) { w.Bytes(1, Bytes{1, 2, 3}); })),
       AutonatStatus::kBadRequest, 0, "bad peer id"},
      {"another peer's id", EncodeAutonatFrame(DialRequest(other, {"/ip4/127.0.0.1/tcp/4001"})),
       AutonatStatus::kBadRequest, 0, "peer id mismatch"},
      {"addresses with another ip", EncodeAutonatFrame(DialRequest(me_, {"/ip4/127.0.0.2/tcp/4001", "/ip4/8.8.8.8/tcp/4001"})),
       AutonatStatus::kDialRefused, 0, "no dialable addresses"},
      {"unparsable multiaddrs", request_with_peer(body([&](pb::Writer& w) {
         w.Bytes(1, me_.Bytes());
         // Neither entry is a whole multiaddr: the first is a varint that never ends, the second
         // an ip4 address with two of its four bytes. Bad addresses are passed over one by one, so
         // the answer is a refusal for want of addresses and not kBadRequest.
         w.Bytes(2, Bytes{0xff, 0xff, 0xff});
         w.Bytes(2, Bytes{0x04, 0x7f, 0x00});
       })),
       AutonatStatus::kDialRefused, 0, "no dialable addresses"},
      {"no addresses", EncodeAutonatFrame(DialRequest(me_, {})), AutonatStatus::kDialRefused, 0},
      {"too many addresses: only the first few tried", many, AutonatStatus::kDialError, 4, "dial back failed"},
      {"one good address among others", EncodeAutonatFrame(DialRequest(me_, {"/ip4/127.0.0.2/tcp/4001", "/ip4/127.0.0.1/tcp/3999",
                                                                              "/ip4/127.0.0.1/tcp/4001" + mine})),
       AutonatStatus::kOk, 2},
  };
  // One service takes all the cases in turn, so a bad request that upset its state would show in
  // the cases after it.
  auto svc = Service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialer_.dialed.clear();
    auto r = io_.Run(Exchange(svc, c.bytes, me_, true));
    ExpectStatus(r, c.status, c.text);
    EXPECT_EQ(dialer_.dialed.size(), c.dials);
    for (const auto& a : dialer_.dialed) EXPECT_EQ(a.Host(), "127.0.0.1") << a.ToString();
    // The second condition is needed because ExpectStatus can't stop this test when the answer is
    // an error.
    if (c.status == AutonatStatus::kOk && r) {
      ASSERT_TRUE(r->dial_response->addr);
      // The answer names the address that worked, without the /p2p suffix it had in the request.
      EXPECT_EQ(Multiaddr::FromBytes(*r->dial_response->addr)->ToString(), "/ip4/127.0.0.1/tcp/4001");
    }
    // The next case starts with a fresh window.
    now_ += std::chrono::minutes(2);
  }
  // Every case, whether refused, failed or successful, must have given back the slot it took, if
  // it took one.
  EXPECT_EQ(svc->Limiter().Running(), 0u);
}

TEST_F(AutonatServiceTest, RateLimitsPerPeerAndInTotalFollowTheClock) {
  dialer_.dialable = {4001};
  AutonatOptions o;
  o.limits.per_peer_per_interval = 2;
  o.limits.global_per_interval = 3;
  o.limits.interval = std::chrono::minutes(1);
  auto svc = Service(o);
  const PeerId a = PeerFromSeed(11), b = PeerFromSeed(12);
  const std::vector<std::string> addr{"/ip4/127.0.0.1/tcp/4001"};
  ExpectStatus(io_.Run(Ask(svc, a, addr)), AutonatStatus::kOk);
  ExpectStatus(io_.Run(Ask(svc, a, addr)), AutonatStatus::kOk);
  // The peer has used its 2. This refusal doesn't count towards the total, which stays at 2 and
  // leaves room for the next peer's first request.
  ExpectStatus(io_.Run(Ask(svc, a, addr)), AutonatStatus::kDialRefused, "too many dial-back requests from this peer");
  ExpectStatus(io_.Run(Ask(svc, b, addr)), AutonatStatus::kOk);
  // This peer has used only 1 of its 2, but the total has reached 3, so the other text is
  // expected.
  ExpectStatus(io_.Run(Ask(svc, b, addr)), AutonatStatus::kDialRefused, "dial-back limit reached, try again later");
  EXPECT_EQ(dialer_.dialed.size(), 3u);
  now_ += std::chrono::seconds(59);
  ExpectStatus(io_.Run(Ask(svc, b, addr)), AutonatStatus::kDialRefused, "dial-back limit reached, try again later");
  // Exactly one minute after the requests, the interval counts as over; at 59 seconds it didn't.
  now_ += std::chrono::seconds(1);
  ExpectStatus(io_.Run(Ask(svc, a, addr)), AutonatStatus::kOk);
  ExpectStatus(io_.Run(Ask(svc, b, addr)), AutonatStatus::kOk);
  EXPECT_EQ(dialer_.dialed.size(), 5u);
  // A refused request costs nothing: a bad one from a fresh peer is not counted.
  ExpectStatus(io_.Run(Ask(svc, PeerFromSeed(13), {"/ip4/127.0.0.2/tcp/4001"})), AutonatStatus::kDialRefused,
               "no dialable addresses");
  // The third dial-back of the new window, where the total limit is 3. Had the refused request
  // before it been counted, this one would be turned away.
  ExpectStatus(io_.Run(Ask(svc, PeerFromSeed(13), addr)), AutonatStatus::kOk);
}

TEST_F(AutonatServiceTest, RunningDialBacksAreBounded) {
  dialer_.dialable = {4001};
  dialer_.hold = true;
  AutonatOptions o;
  // Matches the two dials held below, so the next request finds no free slot.
  o.limits.max_concurrent = 2;
  auto svc = Service(o);
  const std::vector<std::string> addr{"/ip4/127.0.0.1/tcp/4001"};
  // The coroutine reaches its captures through this lambda object, so the object has to live until
  // Run returns.
  auto test = [&]() -> asio::awaitable<void> {
    std::vector<Result<AutonatMessage>> held;
    detail::Signal done(io_.Ex());
    for (std::uint8_t i = 0; i < 2; ++i) {
      asio::co_spawn(io_.Ex(), Ask(svc, PeerFromSeed(20 + i), addr),
                     [&](std::exception_ptr, Result<AutonatMessage> r) {
                       // Stored before Notify, so that the waiting loop finds the new size when it
                       // wakes.
                       held.push_back(std::move(r));
                       done.Notify();
                     });
    }
    while (dialer_.entered < 2) co_await dialer_.entered_signal.Wait();
    // Both requests are known to be inside the dialler by now, so this doesn't depend on timing.
    EXPECT_EQ(svc->Limiter().Running(), 2u);
    // A third is refused at once, not queued, and dials nothing.
    auto third = co_await Ask(svc, PeerFromSeed(30), addr);
    ExpectStatus(third, AutonatStatus::kDialRefused, "too many dial-backs in progress");
    EXPECT_EQ(dialer_.entered, 2u);
    // Set before Notify: the held dials look at the flag when they wake and would go back to
    // waiting if it were still false.
    dialer_.released = true;
    dialer_.release.Notify();
    while (held.size() < 2) co_await done.Wait();
    for (const auto& r : held) ExpectStatus(r, AutonatStatus::kOk);
    // A client that has its answer must find the slot already free, or an immediate next request
    // could be refused.
    EXPECT_EQ(svc->Limiter().Running(), 0u);
    // The slots are free again.
    auto fourth = co_await Ask(svc, PeerFromSeed(30), addr);
    ExpectStatus(fourth, AutonatStatus::kOk);
  };
  io_.Run(test());
}

TEST_F(AutonatServiceTest, DialBackAndReadingHaveTimeLimits) {
  dialer_.hold = true;  // never released: only the time limit ends it
  AutonatOptions o;
  // Runs on real time, not on now_, which this test never moves.
  o.dial_timeout = std::chrono::milliseconds(50);
  o.read_timeout = std::chrono::milliseconds(50);
  auto svc = Service(o);
  // Both addresses share one time limit. The first dial uses it up, so the request ends there
  // instead of taking 50 ms per address.
  auto r = io_.Run(Ask(svc, me_, {"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/tcp/4002"}));
  ExpectStatus(r, AutonatStatus::kDialError, "dial back timed out");
  EXPECT_EQ(dialer_.entered, 1u);  // the second address is not tried after the time is up
  EXPECT_EQ(dialer_.saw_ctx_end, 1u);
  EXPECT_EQ(svc->Limiter().Running(), 0u);

  // Half a request, then silence: the stream is reset, nothing is dialled.
  auto silent = io_.Run(Exchange(svc, Bytes{0x0a, 0x08}, me_, false));
  EXPECT_FALSE(silent);
  EXPECT_EQ(dialer_.entered, 1u);
}

TEST_F(AutonatServiceTest, ADiallerThatIsGoneIsAnInternalError) {
  dialer_.closed = true;
  auto svc = Service();
  // Two addresses are given to show that the service stops at the first such error, whereas after
  // a refused connection it goes on to the next address.
  auto r = io_.Run(Ask(svc, me_, {"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/tcp/4002"}));
  ExpectStatus(r, AutonatStatus::kInternalError, "the service is shutting down");
  EXPECT_EQ(dialer_.entered, 1u);
  EXPECT_EQ(svc->Limiter().Running(), 0u);
}

// ---- two hosts of ours on loopback ------------------------------------------------

class AutonatHostTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Port 0 lets the system pick a free one, so tests must take the real address from
  // ListenAddrs().
  std::string Listen() const {
    return std::string_view(GetParam()) == "quic" ? "/ip4/127.0.0.1/udp/0/quic-v1" : "/ip4/127.0.0.1/tcp/0";
  }
  HostPtr NewHost(bool listen) {
    HostOptions o;
    if (listen) o.listen_addrs = {MA(Listen())};
    // Bounds how long a QUIC dial to a closed port can take, since nothing there completes the
    // handshake.
    o.quic.handshake_timeout = std::chrono::seconds(2);
    auto h = Host::Create(io_.Ex(), o);
    EXPECT_TRUE(h) << h.error().Message();
    // Kept here so that TearDown closes the host even when a failed ASSERT leaves the test early.
    // A host that a test has closed itself is closed a second time there, so Close has to allow
    // that.
    hosts_.push_back(*h);
    return *h;
  }
  void TearDown() override {
    // Hosts are closed while io_ still runs, and io_ is stopped last.
    for (auto& h : hosts_) h->Close();
    hosts_.clear();
    io_.Stop();
  }
  IoRunner io_;
  Collector<ConnectionInfo> inbound_;  // outlives the hosts' notifications
  std::vector<HostPtr> hosts_;
};

// Each test below runs once per transport; Listen() turns the name into an address.
INSTANTIATE_TEST_SUITE_P(Transports, AutonatHostTest, ::testing::Values("tcp", "quic"));

TEST_P(AutonatHostTest, DialProbeMakesANewConnectionAndKeepsNone) {
  auto server = NewHost(true);
  auto client = NewHost(true);
  // Registered before the first connection is made, so that one is counted too. Only inbound
  // connections are collected, which makes the counts below the dials made by the server.
  client->Notify(
      [this](const ConnectionInfo& i) {
        if (i.direction == Direction::kInbound) inbound_.Add(i);
      },
      {});
  AddrInfo to_client{client->ID(), client->ListenAddrs()};
  ASSERT_TRUE(io_.Run(server->Connect(to_client, {})));
  // The server's Connect can return before the client has reported its side. Waiting here keeps a
  // late first report from being taken for the probe's connection.
  ASSERT_TRUE(inbound_.WaitCount(1));
  auto before = server->ConnsToPeer(client->ID()).size();

  auto addr = client->ListenAddrs().front();
  auto r = io_.Run(server->DialProbe(client->ID(), addr, {}));
  ASSERT_TRUE(r) << r.error().Message();
  // The client saw a second connection come in (over TCP: a QUIC server
  // may never finish a handshake that the dialler closes as soon as its own
  // side is done); the server kept none of it.
  if (std::string_view(GetParam()) == "tcp") {
    ASSERT_TRUE(inbound_.WaitCount(2));
  }
  EXPECT_EQ(server->ConnsToPeer(client->ID()).size(), before);

  // Another peer at that address fails the handshake's id check.
  EXPECT_FALSE(io_.Run(server->DialProbe(PeerFromSeed(3), addr, {})));
  // A closed port.
  auto gone = NewHost(true);
  // Address and id are read before Close. The port was really in use a moment ago, and the probe
  // has the right id for it, so only the missing listener can make it fail.
  auto closed_addr = gone->ListenAddrs().front();
  auto gone_id = gone->ID();
  gone->Close();
  EXPECT_FALSE(io_.Run(server->DialProbe(gone_id, closed_addr, {})));
}

TEST_P(AutonatHostTest, ServiceDialsBackTheRequester) {
  auto server = NewHost(true);
  AutonatOptions o;
  o.policy.allow_loopback = true;
  AutonatService::Register(server, o);
  auto client = NewHost(true);
  auto conn = io_.Run(client->Connect(AddrInfo{server->ID(), server->ListenAddrs()}, {}));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto gone = NewHost(true);
  auto closed_addr = gone->ListenAddrs().front().ToString();
  // Leaves an address that is well formed and on the right IP, but where nobody listens any more.
  gone->Close();

  auto ask = [&](std::vector<std::string> addrs) -> asio::awaitable<Result<AutonatMessage>> {
    // On the connection we made: the dial-back shows up on the client as a
    // newer connection from the server that is closing already.
    std::vector<std::string> protos{std::string(kAutonatProtocol)};
    auto s = co_await (*conn)->NewStream(protos);
    if (!s) co_return utils::Fail(s.error());
    auto frame = EncodeAutonatFrame(DialRequest(client->ID(), addrs));
    if (auto w = co_await (*s)->WriteAll(frame); !w) co_return utils::Fail(w.error());
    co_return co_await ReadAnswer(**s);
  };
  auto ok = io_.Run(ask({client->ListenAddrs().front().ToString()}));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->dial_response->status, static_cast<std::uint64_t>(AutonatStatus::kOk));
  EXPECT_EQ(Multiaddr::FromBytes(ok->dial_response->addr.value_or(Bytes{}))->ToString(),
            client->ListenAddrs().front().ToString());
  // The closed address shares the client's IP, so it passes the plan and is really dialled. That
  // is why kDialError is expected and not kDialRefused.
  auto failed = io_.Run(ask({closed_addr}));
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_EQ(failed->dial_response->status, static_cast<std::uint64_t>(AutonatStatus::kDialError));
}

}  // namespace
}  // namespace norvane::p2p
