#pragma once
// The HTTP/1.1 server. It serves any utils::ByteStream: TCP connections from
// a listener, or single streams handed over by another transport (libp2p).
//
// One coroutine per connection, on the stream's executor (a strand); keep-alive
// and pipelined requests; request bodies streamed to handlers; answers with a
// fixed length or chunked; HEAD; 100-continue; limits on the head's size
// (431) and on idle, head, body and write time; a request context that ends
// when the client goes away; graceful shutdown.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "http/exchange.hpp"
#include "http/listener.hpp"
#include "utils/context.hpp"
#include "utils/log/logger.hpp"
#include "utils/stream.hpp"

namespace norvane::http {

class Router;

struct ServerOptions {
  // Largest request head (request line and headers); larger gets 431.
  std::size_t max_header_bytes = 1 << 20;
  // From the first byte of a request to the end of its head.
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(30);
  // Waiting for the next request on a kept-alive connection (and for the
  // first one on a new connection).
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  // Longest pause while a handler reads the request body.
  std::chrono::nanoseconds body_read_timeout = std::chrono::seconds(60);
  // Longest pause while the peer takes an answer's bytes.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);
  // Body bytes a handler left unread that are read and dropped to keep the
  // connection; more closes it.
  std::size_t max_unread_body_drain = 256 * 1024;
  // Errors of the server itself (a handler's escaped exception, accept
  // failures) go here.
  utils::log::Logger logger;
};

// The error Serve returns after Shutdown or Close.
const utils::Error& ErrServerClosed();  // "http: Server closed"

class Server {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

  // ex runs the server's own timers (the time-out sweeper).
  Server(boost::asio::any_io_executor ex, Handler handler, ServerOptions opts = {});
  Server(boost::asio::any_io_executor ex, const Router& router, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts streams until the listener fails or the server shuts down (then
  // ErrServerClosed), serving each on its own coroutine.
  boost::asio::awaitable<utils::Result<void>> Serve(ListenerPtr listener);
  // Serves one stream until it closes (for transports that hand over streams
  // one at a time). Must be awaited on the stream's executor.
  boost::asio::awaitable<void> ServeStream(utils::ByteStreamPtr stream);
  // Starts serving one stream on its own executor and returns at once.
  void Spawn(utils::ByteStreamPtr stream);

  // Stops accepting, closes idle connections, lets requests in flight finish
  // and closes their connections afterwards. When ctx ends first, the rest are
  // closed at once and ctx's error is returned.
  boost::asio::awaitable<utils::Result<void>> Shutdown(utils::Context ctx);
  // Closes listeners and connections at once, ending request contexts.
  void Close();

  std::size_t ActiveConnections() const;
  bool ShuttingDown() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace norvane::http
