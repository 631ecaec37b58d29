// multistream-select: exact wire bytes, both roles, refusals and bad input.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/multistream.hpp"
#include "pipe.hpp"
#include "test_util.hpp"

namespace norvane::p2p {
namespace {

namespace asio = boost::asio;
using testing::Bytes;
using testing::MakePipe;
using testing::RunTest;

// Reads whatever is buffered on the other end of a pipe, as text.
asio::awaitable<std::string> Drain(utils::ByteStream& s, std::size_t n) {
  // Reads until n bytes have come, so n must be the exact length expected: with fewer bytes and no
  // close from the other end, the read keeps waiting.
  std::vector<std::uint8_t> buf(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await s.ReadSome(std::span(buf).subspan(got));
    // An error or the end of the stream returns what has arrived, so the comparison in the test
    // shows how far it got.
    if (!r || *r == 0) break;
    got += *r;
  }
  co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
}

TEST(Multistream, EncodesMessagesAsTheDocumentShows) {
  std::vector<std::uint8_t> out;
  AppendMultistreamMessage(out, "na");
  EXPECT_EQ(HexEncode(out), "036e610a");
  out.clear();
  AppendMultistreamMessage(out, "ls");
  EXPECT_EQ(HexEncode(out), "036c730a");
  out.clear();
  AppendMultistreamMessage(out, kMultistreamProtocol);
  // The length counts the newline: 18 characters and "\n" make 19.
  EXPECT_EQ(out[0], 19);
  EXPECT_EQ(testing::Str(std::span(out).subspan(1)), "/multistream/1.0.0\n");
}

// Plays the listener by hand against a real dialer, so that the exact bytes and their grouping
// into writes can be checked.
TEST(Multistream, DialerSendsHeaderAndProposalTogetherThenFallsBack) {
  asio::io_context io;
  auto [a, b] = MakePipe(io.get_executor());
  RunTest(io, [&]() -> asio::awaitable<void> {
    std::optional<utils::Result<std::string>> result;
    std::vector<std::string> protos{"/ipfs/kad/1.0.0", "/ipfs/kad/0.2.3"};
    // The dialer runs as a separate coroutine because it waits for answers that this one writes
    // below. result stays empty until it has finished.
    testing::Spawn(io, [&]() -> asio::awaitable<void> { result = co_await SelectProtocol(*a, protos); });
    // The first flight is the header and the first proposal, in one write.
    {
      // 37 bytes are the header, 1 + 19, and the first proposal, 1 + 16.
      auto got_ = co_await Drain(*b, 37);
      EXPECT_EQ(got_, "\x13/multistream/1.0.0\n\x10/ipfs/kad/1.0.0\n");
    }
    // Checked before any answer is sent, while the dialer can have written nothing but its first
    // flight.
    EXPECT_EQ(b->In().Writes(), 1u);
    std::string reply = "\x13/multistream/1.0.0\n\x03na\n";
    co_await b->WriteAll(Bytes(reply));
    {
      auto got_ = co_await Drain(*b, 17);
      EXPECT_EQ(got_, "\x10/ipfs/kad/0.2.3\n");
    }
    co_await b->WriteAll(Bytes("\x10/ipfs/kad/0.2.3\n"));
    while (!result) co_await asio::post(io, asio::use_awaitable);
    // The ASSERT macros of GoogleTest use a plain return, which a coroutine does not allow, hence
    // CO_ASSERT.
    CO_ASSERT(*result);
    EXPECT_EQ(**result, "/ipfs/kad/0.2.3");
  }());
}

TEST(Multistream, BothRolesAgreeOrReportNotSupported) {
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    // The cases cover a second choice that matches, a first choice that matches at once, and no
    // common protocol.
    struct Case {
      std::vector<std::string> dialer, listener;
      std::string want;  // empty: not supported
    } cases[] = {
        {{"/a/1", "/b/1"}, {"/b/1"}, "/b/1"},
        {{"/a/1"}, {"/a/1", "/b/1"}, "/a/1"},
        {{"/x/1", "/y/1"}, {"/a/1"}, ""},
    };
    for (auto& c : cases) {
      auto [a, b] = MakePipe(io.get_executor());
      std::optional<utils::Result<std::string>> listener;
      // The listener gets a raw pointer to a pipe end owned by this loop pass, so the pass must
      // not end before the listener has. The wait further down sees to that.
      testing::Spawn(io, [&, b = b.get()]() -> asio::awaitable<void> {
        listener = co_await HandleProtocolSelection(*b, c.listener);
      });
      auto dialer = co_await SelectProtocol(*a, c.dialer);
      if (c.want.empty()) {
        CO_ASSERT(!dialer);
        EXPECT_TRUE(dialer.error().Is(ProtocolNotSupportedError()));
        // After refusing a proposal the listener waits for another one. Closing this side ends
        // that wait, and the listener then finishes with an error.
        co_await a->CloseWrite();
      } else {
        CO_ASSERT(dialer);
        EXPECT_EQ(*dialer, c.want);
      }
      while (!listener) co_await asio::post(io, asio::use_awaitable);
      EXPECT_EQ(listener->has_value(), !c.want.empty());
      if (*listener) {
        EXPECT_EQ(**listener, c.want);
      }
    }
  }());
}

TEST(Multistream, ListenerLeavesPipelinedDataForTheProtocol) {
  asio::io_context io;
  auto [a, b] = MakePipe(io.get_executor());
  RunTest(io, [&]() -> asio::awaitable<void> {
    // A dialer that does not wait for the answer: header, proposal and the
    // protocol's first bytes in one go.
    std::vector<std::uint8_t> out;
    AppendMultistreamMessage(out, kMultistreamProtocol);
    AppendMultistreamMessage(out, "/echo/1");
    auto hello = Bytes("hello");
    out.insert(out.end(), hello.begin(), hello.end());
    co_await a->WriteAll(out);
    std::vector<std::string> protos{"/echo/1"};
    // Selection must take no byte beyond the proposal. Anything it read ahead and kept would be
    // missing from the stream handed to the protocol.
    auto got = co_await HandleProtocolSelection(*b, protos);
    CO_ASSERT(got);
    {
      auto got_ = co_await Drain(*b, 5);
      EXPECT_EQ(got_, "hello");
    }
  }());
}

TEST(Multistream, ListenerAnswersLs) {
  asio::io_context io;
  auto [a, b] = MakePipe(io.get_executor());
  RunTest(io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> protos{"/a/1", "/b/22"};
    testing::Spawn(io, [&, b = b.get()]() -> asio::awaitable<void> { (void)co_await HandleProtocolSelection(*b, protos); });
    co_await a->WriteAll(Bytes("\x13/multistream/1.0.0\n\x03ls\n"));
    // header, then varint(total = 14) [05 "/a/1\n"] [06 "/b/22\n"] "\n"
    {
      // 20 bytes of header, one length byte, and a body of 14: (1 + 5) + (1 + 6) for the two
      // entries plus the closing newline.
      auto got_ = co_await Drain(*a, 20 + 1 + 14);
      EXPECT_EQ(got_, "\x13/multistream/1.0.0\n\x0e\x05/a/1\n\x06/b/22\n\n");
    }
    // Listing protocols does not end the selection, so the handler is still waiting for a proposal
    // until this side closes.
    co_await a->CloseWrite();
  }());
}

TEST(Multistream, RejectsMalformedMessages) {
  // incomplete separates input that may still become valid with more bytes from input that no
  // further bytes can repair. A reader must wait on the first and give up on the second.
  struct Case {
    std::string hex;
    bool incomplete;
  } cases[] = {
      {"00", false},              // empty message
      {"03616263", false},        // no newline
      {"ff7f", false},            // longer than the limit
      {"80", true},               // varint not finished
      {"0561620a", true},         // body not finished
      {"8000", false},            // non-minimal varint
      {"ffffffffffffffffff01", false},  // varint too long
  };
  for (const auto& c : cases) {
    auto r = ParseMultistreamMessage(testing::Hex(c.hex));
    if (c.incomplete) {
      ASSERT_TRUE(r) << c.hex;
      EXPECT_TRUE(r->incomplete) << c.hex;
    } else {
      EXPECT_FALSE(r) << c.hex;
    }
  }
  auto ok = ParseMultistreamMessage(testing::Hex("036e610aff"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "na");
  // The message takes one length byte and three of text; the trailing ff is left for whoever reads
  // next.
  EXPECT_EQ(ok->consumed, 4u);

  // Over a stream: a wrong header, an oversized line and an early end all fail.
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    // The first input is well formed but is not the header. The last one announces 9 bytes and
    // delivers 6.
    for (std::string input : {std::string("\x05/foo\n"), std::string("\xff\x7f") + std::string(100, 'a'),
                              std::string("\x13/multistream/1.0.0\n\x09/trunc")}) {
      auto [a, b] = MakePipe(io.get_executor());
      co_await a->WriteAll(Bytes(input));
      // Without the close, the shortened message would leave the handler waiting for its remaining
      // bytes.
      co_await a->CloseWrite();
      std::vector<std::string> protos{"/foo"};
      auto r = co_await HandleProtocolSelection(*b, protos);
      EXPECT_FALSE(r) << input;
    }
  }());
}

}  // namespace
}  // namespace norvane::p2p
