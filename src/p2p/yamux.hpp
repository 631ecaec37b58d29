#pragma once
// yamux 1.0.0 ("/yamux/1.0.0"): many streams over one secured connection.
// Frame header: version(8) type(8) flags(16) stream id(32) length(32), big
// endian. Per-stream flow control: a receiver grants a window (256 KiB at
// first) and grows it while its reader keeps up, so a fast single stream is
// not limited by the initial window while a slow reader never has more than
// its window buffered.
//
// Threading: a session and its streams live on one strand (made from the
// connection's executor). Every public operation may be called from any
// executor; calls made on the session's own strand (e.g. from a coroutine
// spawned on stream->GetExecutor()) take the fast path.
//
// Stream lifetime: CloseWrite() sends FIN (half-close); Reset() sends RST.
// Destroying a stream whose write side is still open resets it; destroying
// one that was half-closed keeps the FIN and drops whatever still arrives.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace norvane::p2p {

inline constexpr std::string_view kYamuxProtocolId = "/yamux/1.0.0";

namespace yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flags : std::uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
enum class GoAwayCode : std::uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct Header {
  std::uint8_t version = 0;
  FrameType type = FrameType::kData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
};

void EncodeHeader(const Header& h, std::uint8_t* out);
// Decodes and validates a header (version 0, known type, flags allowed for
// the type, stream id 0 exactly for ping and go-away).
utils::Result<Header> DecodeHeader(std::span<const std::uint8_t, kHeaderSize> in);

}  // namespace yamux

struct YamuxConfig {
  std::uint32_t initial_window = yamux::kInitialWindow;
  // Upper bound for a stream's receive window when auto-tuning grows it.
  std::uint32_t max_window = 16 * 1024 * 1024;
  // Total extra window (above initial) all streams of a session may be
  // granted at once: caps the memory fast streams can pin.
  std::size_t max_session_window_growth = 64 * 1024 * 1024;
  // Concurrent streams the remote may open; more are reset.
  std::size_t max_inbound_streams = 1024;
  // Inbound streams waiting in AcceptStream's queue; more are reset. Zero:
  // only max_inbound_streams bounds it, so a burst of streams within the
  // stream limit is served even when the reader runs ahead of the acceptor
  // (every queued stream counts against the limit already).
  std::size_t max_accept_backlog = 0;
  // Concurrent streams we may open (OpenStream fails beyond).
  std::size_t max_outbound_streams = 1024;
  // Keep-alive pings; zero disables. No answer within ping_timeout closes
  // the session.
  std::chrono::milliseconds keepalive_interval{30000};
  std::chrono::milliseconds ping_timeout{60000};
  // Bytes of encoded frames queued for the connection before writers wait
  // (and as many again being written). 2 MiB keeps one stream at the
  // speed it had with 4 MiB, and 16 downloads at once 7 MiB smaller.
  std::size_t max_write_queue = 2 * 1024 * 1024;
  // Address strings reported by the streams (peer ids for libp2p).
  std::string local_address;
  std::string remote_address;
  std::string network = "libp2p";
};

class YamuxSession;

// One yamux stream; a ByteStream.
class YamuxStream final : public utils::ByteStream {
 public:
  struct State;
  YamuxStream(std::shared_ptr<YamuxSession> session, std::shared_ptr<State> state);
  ~YamuxStream() override;

  boost::asio::awaitable<utils::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<utils::Result<void>> WriteAll(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<utils::Result<void>> CloseWrite() override;
  void Reset() override;
  boost::asio::any_io_executor GetExecutor() override;
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;
  std::string Network() const override;

  std::uint32_t StreamId() const;
  YamuxSession& Session() { return *session_; }

 private:
  std::shared_ptr<YamuxSession> session_;
  std::shared_ptr<State> st_;
};

using YamuxStreamPtr = std::unique_ptr<YamuxStream>;

class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
 public:
  struct Impl;

  // is_client: the side that dialed the connection (odd stream ids).
  // Start() must be called once to run the session.
  static std::shared_ptr<YamuxSession> Create(utils::ByteStreamPtr conn, bool is_client, YamuxConfig cfg = {});
  ~YamuxSession();

  void Start();

  boost::asio::awaitable<utils::Result<YamuxStreamPtr>> OpenStream();
  // Waits for the next inbound stream; an error once the session is closed.
  boost::asio::awaitable<utils::Result<YamuxStreamPtr>> AcceptStream();
  // Round-trip time of one ping.
  boost::asio::awaitable<utils::Result<std::chrono::nanoseconds>> Ping();

  // Sends GoAway (normal) and closes the connection; every pending and
  // later operation fails. Safe to call more than once, from any thread.
  void Close();
  // Waits until the session has ended (closed locally, by the remote, or on
  // an error) and returns the cause (empty for a local Close).
  boost::asio::awaitable<utils::Error> WaitClosed();
  // Called once, on the session's strand, when the session ends. The
  // session keeps cb until then: capture owners of the session weakly, or
  // the pair keeps each other alive if the session never ends.
  void OnClose(std::function<void(const utils::Error&)> cb);

  bool IsClosed() const;
  bool IsClient() const;
  std::size_t NumStreams() const;
  boost::asio::any_io_executor GetExecutor() const;
  const YamuxConfig& Config() const;
  // The connection underneath (e.g. a NoiseStream).
  utils::ByteStream& Connection();

  std::shared_ptr<Impl> impl_;  // private, public for the stream class
 private:
  YamuxSession() = default;
};

}  // namespace norvane::p2p
