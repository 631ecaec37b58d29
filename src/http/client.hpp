#pragma once
// The HTTP client: the round-tripper interface (one request in, one response
// with a streamed body out), the HTTP/1.1 transport over TCP and TLS with a
// pool of kept-alive connections, a registry that picks the transport by URL
// scheme (so "libp2p" can plug in), and the client that callers use.
//
// Every request carries a Context: when it ends, the exchange and the
// response body are abandoned and the caller gets the context's error.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/message.hpp"
#include "http/tls.hpp"
#include "utils/stream.hpp"

namespace norvane::http {

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends the request; returns once the response head arrived (any status).
  // The response body streams from the connection.
  virtual boost::asio::awaitable<utils::Result<Response>> RoundTrip(RequestPtr req) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// Anything that sends requests the way a client does (the outbound client
// interface: one operation, request in, response or error out).
class Doer {
 public:
  virtual ~Doer() = default;
  virtual boost::asio::awaitable<utils::Result<Response>> Do(RequestPtr req) = 0;
};

// Opens a byte stream to the URL's host. Given to a Transport to speak
// HTTP/1.1 over other stream kinds (libp2p).
using Dialer = std::function<boost::asio::awaitable<utils::Result<utils::ByteStreamPtr>>(
    const utils::Context& ctx, const boost::urls::url_view& url)>;

struct TransportOptions {
  // Kept-alive connections per host waiting for reuse.
  std::size_t max_idle_per_host = 4;
  // Idle connections older than this are not reused.
  std::chrono::nanoseconds idle_conn_timeout = std::chrono::seconds(90);
  // Time to connect (TCP and TLS handshake), within the request's context.
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(30);
  // Largest response head accepted.
  std::size_t max_response_header_bytes = 1 << 20;
  // PEM bundle of trusted CAs for https; empty uses the system's store.
  std::string ca_file;
  // Checks every address a host name resolves to before a TCP dial (see
  // DialTcp); unset dials anything.
  std::function<utils::Result<void>(const boost::asio::ip::address&)> check_address;
};

// HTTP/1.1 over TCP ("http") and TLS ("https"), or over the streams of a
// custom dialer.
class Transport final : public RoundTripper, public std::enable_shared_from_this<Transport> {
 public:
  static std::shared_ptr<Transport> New(boost::asio::any_io_executor ex, TransportOptions opts = {});
  static std::shared_ptr<Transport> WithDialer(boost::asio::any_io_executor ex, Dialer dialer,
                                               TransportOptions opts = {});
  ~Transport() override;

  boost::asio::awaitable<utils::Result<Response>> RoundTrip(RequestPtr req) override;

  void CloseIdleConnections();
  std::size_t IdleConnections() const;

  struct Conn;

 private:
  Transport(boost::asio::any_io_executor ex, TransportOptions opts, Dialer dialer);
  boost::asio::awaitable<utils::Result<std::shared_ptr<Conn>>> Dial(const RequestPtr& req);
  std::shared_ptr<Conn> TakeIdle(const std::string& key);

 public:
  // Gives a connection back for reuse (from the response body).
  void PutIdle(std::shared_ptr<Conn> conn);

 private:
  boost::asio::any_io_executor ex_;
  TransportOptions opts_;
  Dialer dialer_;
  std::mutex tls_mu_;
  TlsContextPtr tls_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Conn>>> idle_;
};

// Picks a round-tripper by the request URL's scheme.
class SchemeRegistry final : public RoundTripper {
 public:
  void Register(std::string scheme, RoundTripperPtr rt);
  RoundTripperPtr Get(std::string_view scheme) const;
  // Fails with `unsupported protocol scheme "x"` for unknown schemes.
  boost::asio::awaitable<utils::Result<Response>> RoundTrip(RequestPtr req) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, RoundTripperPtr, std::less<>> by_scheme_;
};

class Client : public Doer {
 public:
  explicit Client(RoundTripperPtr transport) : transport_(std::move(transport)) {}

  boost::asio::awaitable<utils::Result<Response>> Do(RequestPtr req) override;
  boost::asio::awaitable<utils::Result<Response>> Get(utils::Context ctx, std::string_view url);
  boost::asio::awaitable<utils::Result<Response>> Post(utils::Context ctx, std::string_view url,
                                                       std::string_view content_type, std::string body);

  const RoundTripperPtr& Transport() const { return transport_; }

 private:
  RoundTripperPtr transport_;
};

// Blocking forms for job worker threads: they run the exchange on ex and wait
// for it. Never call them from a thread that runs ex.
utils::Result<Response> DoBlocking(Doer& doer, boost::asio::any_io_executor ex, RequestPtr req);
utils::Result<std::size_t> ReadBlocking(boost::asio::any_io_executor ex, Body& body, std::span<std::uint8_t> buf);
utils::Result<std::string> ReadAllBlocking(boost::asio::any_io_executor ex, Body& body, std::size_t limit);

}  // namespace norvane::http
