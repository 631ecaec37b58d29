/*
 * Negotiates which protocol a stream will carry, with messages made of a varint length, text and a
 * newline. The dialing side, SelectProtocol, offers its protocols in order until one is echoed
 * back; the listening side, HandleProtocolSelection, echoes a protocol it supports and answers
 * "na" otherwise. Both exchange the multistream header and use the same framing helpers. On
 * success the stream is left just after the last negotiation message.
 */
#include "p2p/multistream.hpp"
#include "p2p/stream_util.hpp"
#include "p2p/varint.hpp"

namespace norvane::p2p {

namespace asio = boost::asio;
using utils::Error;
using utils::Fail;
using utils::Result;

namespace {

asio::awaitable<Result<void>> ReadExactly(utils::ByteStream& s, std::span<std::uint8_t> buf) {
  return p2p::ReadExactly(s, buf, "multistream: stream ended during negotiation");
}

// (Braced lists inside co_await expressions trip g++ 12, hence two helpers.)
asio::awaitable<Result<void>> WriteMessages(utils::ByteStream& s, std::string_view a, std::string_view b = {}) {
  // out lives in the coroutine frame, so the buffer outlasts the write. An empty b means a single
  // message.
  std::vector<std::uint8_t> out;
  AppendMultistreamMessage(out, a);
  if (!b.empty()) AppendMultistreamMessage(out, b);
  co_return co_await s.WriteAll(out);
}

Result<std::string> CheckBody(std::span<const std::uint8_t> body) {
  if (body.empty() || body.back() != '\n') return Fail("multistream: message does not end in a newline");
  return std::string(body.begin(), body.end() - 1);
}

}  // namespace

// SelectProtocol returns this when each proposal was answered with "na", which sets a plain
// refusal apart from read, write and format errors.
const Error& ProtocolNotSupportedError() {
  static const Error e = Error::Kinded("ProtocolNotSupported", "protocol not supported by the remote peer");
  return e;
}

void AppendMultistreamMessage(std::vector<std::uint8_t>& out, std::string_view text) {
  // The length counts the newline: "na" is sent as 03 6e 61 0a. Appending without clearing lets
  // callers join several messages in one write.
  AppendVarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

// Works on a buffer and returns the text, the number of bytes used and whether more input is
// needed. The bytes 03 6e 61 0a give "na", 4 and false; without the last byte the result is empty,
// 0 and true.
Result<ParsedMessage> ParseMultistreamMessage(std::span<const std::uint8_t> in, std::size_t max_len) {
  VarintReader vr;
  std::size_t i = 0;
  for (;; ++i) {
    if (i >= in.size()) return ParsedMessage{{}, 0, true};
    auto done = vr.Push(in[i]);
    if (!done) return Fail(Error::Wrap(done.error(), "multistream: message length"));
    if (*done) break;
  }
  ++i;
  std::uint64_t len = vr.Value();
  if (len == 0) return Fail("multistream: empty message");
  // max_len limits the text alone, hence the 1 for the newline. Testing this before looking for
  // the body refuses an oversized message from its prefix alone.
  if (len > max_len + 1) return Fail(Error::Format("multistream: message of {} bytes exceeds the limit", len));
  if (in.size() - i < len) return ParsedMessage{{}, 0, true};
  auto text = CheckBody(in.subspan(i, static_cast<std::size_t>(len)));
  if (!text) return Fail(text.error());
  return ParsedMessage{std::move(*text), i + static_cast<std::size_t>(len), false};
}

// Reads the length one byte at a time and then exactly the body, because any bytes after the
// message belong to whatever comes next on the stream.
asio::awaitable<Result<std::string>> ReadMultistreamMessage(utils::ByteStream& s, std::size_t max_len) {
  VarintReader vr;
  for (;;) {
    std::uint8_t b;
    auto r = co_await ReadExactly(s, {&b, 1});
    if (!r) co_return Fail(r.error());
    auto done = vr.Push(b);
    if (!done) co_return Fail(Error::Wrap(done.error(), "multistream: message length"));
    if (*done) break;
  }
  std::uint64_t len = vr.Value();
  if (len == 0) co_return Fail("multistream: empty message");
  if (len > max_len + 1) co_return Fail(Error::Format("multistream: message of {} bytes exceeds the limit", len));
  // Allocated only after the limit check, so the remote's length cannot ask for more than max_len
  // + 1 bytes.
  std::vector<std::uint8_t> body(static_cast<std::size_t>(len));
  auto r = co_await ReadExactly(s, body);
  if (!r) co_return Fail(r.error());
  co_return CheckBody(body);
}

// The protocols are held as a view across suspensions, so the caller must keep them and the stream
// alive until this completes.
asio::awaitable<Result<std::string>> SelectProtocol(utils::ByteStream& s, std::span<const std::string> protocols) {
  if (protocols.empty()) co_return Fail("multistream: no protocol to propose");
  for (const auto& p : protocols)
    if (p.empty() || p.size() > kMaxMultistreamMessage || p.find('\n') != std::string::npos)
      co_return Fail(Error::Format("multistream: invalid protocol id \"{}\"", p));
  // Header and first proposal in one write: one round trip in the common case.
  if (auto w = co_await WriteMessages(s, kMultistreamProtocol, protocols[0]); !w) co_return Fail(w.error());
  auto header = co_await ReadMultistreamMessage(s);
  if (!header) co_return Fail(header.error());
  if (*header != kMultistreamProtocol)
    co_return Fail(Error::Format("multistream: remote speaks \"{}\", not {}", *header, kMultistreamProtocol));
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    // The first proposal went out with the header. Later ones are sent only after an "na", so
    // nothing unwanted is in flight once a protocol is agreed.
    if (i > 0) {
      if (auto w = co_await WriteMessages(s, protocols[i]); !w) co_return Fail(w.error());
    }
    auto answer = co_await ReadMultistreamMessage(s);
    if (!answer) co_return Fail(answer.error());
    if (*answer == protocols[i]) co_return *answer;
    if (*answer != "na") co_return Fail(Error::Format("multistream: unexpected answer \"{}\" to \"{}\"", *answer, protocols[i]));
  }
  co_return Fail(ProtocolNotSupportedError());
}

asio::awaitable<Result<std::string>> HandleProtocolSelection(utils::ByteStream& s, const ListenerOptions& opts) {
  auto header = co_await ReadMultistreamMessage(s);
  if (!header) co_return Fail(header.error());
  if (*header != kMultistreamProtocol)
    co_return Fail(Error::Format("multistream: remote speaks \"{}\", not {}", *header, kMultistreamProtocol));
  // Our header is held back and joined to the first answer in one write.
  bool header_sent = false;
  for (std::size_t refused = 0;;) {
    auto proposal = co_await ReadMultistreamMessage(s);
    if (!proposal) co_return Fail(proposal.error());
    std::vector<std::uint8_t> out;
    if (!header_sent) {
      AppendMultistreamMessage(out, kMultistreamProtocol);
      header_sent = true;
    }
    bool accepted = false;
    if (*proposal == "ls") {
      std::vector<std::uint8_t> list;
      for (const auto& p : opts.listing) AppendMultistreamMessage(list, p);
      // The listing is one message whose body holds a complete message per protocol and a closing
      // newline. For "/a" alone the body is 03 2f 61 0a 0a, sent after the length 05.
      list.push_back('\n');
      AppendVarint(out, list.size());
      out.insert(out.end(), list.begin(), list.end());
    } else if (opts.supported && opts.supported(*proposal)) {
      AppendMultistreamMessage(out, *proposal);
      accepted = true;
    } else {
      AppendMultistreamMessage(out, "na");
    }
    if (auto w = co_await s.WriteAll(out); !w) co_return Fail(w.error());
    if (accepted) co_return *proposal;
    // "ls" requests count as well as refusals, which bounds the loop. With max_proposals at 2, the
    // third such message is still answered and then the negotiation fails.
    if (++refused > opts.max_proposals) co_return Fail("multistream: too many refused proposals");
  }
}

asio::awaitable<Result<std::string>> HandleProtocolSelection(utils::ByteStream& s, std::span<const std::string> protocols) {
  ListenerOptions opts;
  opts.listing.assign(protocols.begin(), protocols.end());
  std::vector<std::string> supported(protocols.begin(), protocols.end());
  // The lambda owns its copy of the names, so it does not depend on the caller's span.
  opts.supported = [supported](std::string_view p) {
    for (const auto& x : supported)
      if (x == p) return true;
    return false;
  };
  // opts is passed by reference, so this coroutine has to await the call to keep opts alive until
  // negotiation ends.
  co_return co_await HandleProtocolSelection(s, opts);
}

}  // namespace norvane::p2p
