#pragma once
// multistream-select 1.0 ("/multistream/1.0.0"): protocol negotiation for
// connection upgrades and for every new stream. Messages are a varint length
// followed by the text and "\n" (the newline counted in the length).
//
// Reads take exactly the bytes of each message (the varint byte by byte, then
// the body), so nothing beyond the negotiation is consumed: the stream is
// handed on to the next layer as it is, with no leftover to carry.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace norvane::p2p {

inline constexpr std::string_view kMultistreamProtocol = "/multistream/1.0.0";
// Longest message we accept (protocol ids are short; this bounds memory).
inline constexpr std::size_t kMaxMultistreamMessage = 1024;

// The error returned when the remote answered "na" to every proposal; test
// with err.Is(ProtocolNotSupportedError()).
const utils::Error& ProtocolNotSupportedError();

// Encodes one message: varint(len(text)+1) text "\n". Appended to out.
void AppendMultistreamMessage(std::vector<std::uint8_t>& out, std::string_view text);

// Reads one message and returns its text without the newline. Errors on a
// missing newline, an empty or oversized message, end of stream or a stream
// error.
boost::asio::awaitable<utils::Result<std::string>> ReadMultistreamMessage(utils::ByteStream& s,
                                                                          std::size_t max_len = kMaxMultistreamMessage);

// Parses one message from a buffer (for tests and fuzzing): the text and the
// number of bytes used, or an error; `incomplete` is set when more bytes are
// needed.
struct ParsedMessage {
  std::string text;
  std::size_t consumed = 0;
  bool incomplete = false;
};
utils::Result<ParsedMessage> ParseMultistreamMessage(std::span<const std::uint8_t> in,
                                                     std::size_t max_len = kMaxMultistreamMessage);

// Dialer side: proposes protocols in order and returns the first the listener
// accepts. The header and the first proposal go out in one write.
// ProtocolNotSupportedError() when every proposal was refused.
boost::asio::awaitable<utils::Result<std::string>> SelectProtocol(utils::ByteStream& s,
                                                                  std::span<const std::string> protocols);

// Listener side: answers proposals until one is supported (echoed back and
// returned) or the stream ends. "ls" is answered with `listing`.
// Gives up after max_proposals refusals.
struct ListenerOptions {
  std::function<bool(std::string_view)> supported;
  std::vector<std::string> listing;
  std::size_t max_proposals = 32;
};
boost::asio::awaitable<utils::Result<std::string>> HandleProtocolSelection(utils::ByteStream& s,
                                                                           const ListenerOptions& opts);
// Convenience: the supported set is exactly `protocols`.
boost::asio::awaitable<utils::Result<std::string>> HandleProtocolSelection(utils::ByteStream& s,
                                                                           std::span<const std::string> protocols);

}  // namespace norvane::p2p
