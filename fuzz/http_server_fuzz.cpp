// The HTTP server fed arbitrary bytes as one connection: request heads,
// bodies (fixed and chunked), pipelining, bad framing. Handlers read bodies
// in small pieces, echo them, stream chunked answers and use route
// parameters, so every part of the request path is exercised.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_stream.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace asio = boost::asio;
using namespace norvane;

namespace {

http::Router& TheRouter() {
  static http::Router* r = [] {
    auto* router = new http::Router();
    router->Use([](http::Exchange& ex) -> asio::awaitable<void> {
      ex.Header("X-Seen", ex.ClientIP());
      co_await ex.Next();
    });
    auto echo = [](http::Exchange& ex) -> asio::awaitable<void> {
      std::uint8_t buf[37];
      std::size_t total = 0;
      for (;;) {
        auto n = co_await ex.Req().body->Read(buf);
        if (!n || *n == 0) break;
        total += *n;
        if (total < 4096) (void)co_await ex.Writer().Write(std::span<const std::uint8_t>(buf, *n));
      }
      if (ex.GetQuery("flush")) (void)co_await ex.Writer().Flush();
      (void)co_await ex.Writer().Write(std::string(ex.Param("id")));
    };
    router->POST("/echo/:id", echo);
    router->PUT("/echo/*rest", echo);
    router->GET("/items/:id", [](http::Exchange& ex) -> asio::awaitable<void> {
      ex.Header("Content-Length", "3");
      co_await ex.String(200, std::string(ex.Param("id")).substr(0, 3));
    });
    router->HEAD("/items/:id", [](http::Exchange& ex) -> asio::awaitable<void> {
      ex.Header("Content-Length", "100");
      co_return;
    });
    return router;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  http::ServerOptions opts;
  opts.max_header_bytes = 2048;
  opts.max_unread_body_drain = 512;
  http::Server server(io.get_executor(), TheRouter(), opts);
  auto stream = std::make_unique<fuzz::InputStream>(io, data, size);
  asio::co_spawn(
      io,
      [&server, s = std::move(stream)]() mutable -> asio::awaitable<void> {
        co_await server.ServeStream(std::move(s));
        server.Close();
      },
      asio::detached);
  io.run();
  return 0;
}
