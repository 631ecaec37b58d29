// The HTTP client reading arbitrary bytes as the server's answer: status
// lines, headers, interim answers, fixed, chunked and close-delimited bodies.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_stream.hpp"
#include "http/client.hpp"

namespace asio = boost::asio;
using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto transport = http::Transport::WithDialer(
      io.get_executor(),
      [&io, data, size](const utils::Context&, const boost::urls::url_view&)
          -> asio::awaitable<utils::Result<utils::ByteStreamPtr>> {
        co_return utils::ByteStreamPtr(std::make_unique<fuzz::InputStream>(io, data, size));
      });
  http::Client client(transport);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The first byte picks the method, so HEAD answers are parsed too.
        std::string method = (size > 0 && data[0] % 4 == 0) ? "HEAD" : "GET";
        auto req = http::NewRequest({}, method, "fuzz://peer/x");
        if (!req) co_return;
        auto res = co_await client.Do(*req);
        if (!res) co_return;
        (void)co_await http::ReadAll(*res->body, 1 << 20);
      },
      asio::detached);
  io.run();
  return 0;
}
