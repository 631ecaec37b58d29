#pragma once
// Loopback fixtures for the HTTP tests: an io_context on worker threads, a
// server on 127.0.0.1, a client, and a raw socket for bytes no client sends.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/tcp.hpp"

namespace norvane::http::testing {

class Loop {
 public:
  explicit Loop(int threads = 2) : guard_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor ex() { return io_.get_executor(); }

  // Runs a coroutine on the loop and waits for its result.
  template <typename F>
  auto Run(F&& f) {
    return boost::asio::co_spawn(io_, std::forward<F>(f), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A server for a router on a free loopback port.
class TestServer {
 public:
  TestServer(Loop& loop, const Router& router, ServerOptions opts = {}) : loop_(loop) {
    server_ = std::make_unique<Server>(loop.ex(), router, std::move(opts));
    Listen();
  }
  TestServer(Loop& loop, Server::Handler handler, ServerOptions opts = {}) : loop_(loop) {
    server_ = std::make_unique<Server>(loop.ex(), std::move(handler), std::move(opts));
    Listen();
  }
  ~TestServer() {
    server_->Close();
    serve_done_.wait_for(std::chrono::seconds(5));
    // Let connection coroutines notice the close before the server goes.
    for (int i = 0; i < 200 && server_->ActiveConnections() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  Server& server() { return *server_; }
  std::uint16_t port() const { return listener_->Port(); }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

 private:
  void Listen() {
    auto l = TcpListener::Listen(loop_.ex(), "127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Message());
    listener_ = *l;
    serve_done_ = boost::asio::co_spawn(
        loop_.io(), [s = server_.get(), l = listener_]() -> boost::asio::awaitable<void> { (void)co_await s->Serve(l); },
        boost::asio::use_future);
  }

  Loop& loop_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<TcpListener> listener_;
  std::future<void> serve_done_;
};

// A blocking raw connection to 127.0.0.1:port; reads give up after 5 s.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port) : sock_(io_) {
    sock_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  void Send(std::string_view bytes) { boost::asio::write(sock_, boost::asio::buffer(bytes.data(), bytes.size())); }
  void CloseWrite() { sock_.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }
  void Close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }
  // Reads until the peer closes (or the time runs out).
  std::string ReadAll() {
    std::string out;
    while (ReadSome(out) > 0) {
    }
    return out;
  }
  // Reads until the text holds `marker` `count` times (or the peer closes).
  std::string ReadUntil(std::string_view marker, int count = 1) {
    std::string out;
    while (Count(out, marker) < count)
      if (ReadSome(out) <= 0) break;
    return out;
  }
  // Whether the peer closes the connection (EOF or reset within the time).
  bool PeerClosed() {
    std::string ignored;
    for (;;) {
      long n = ReadSome(ignored);
      if (n == 0 || n == -ECONNRESET) return true;
      if (n < 0) return false;
    }
  }

 private:
  static int Count(const std::string& s, std::string_view m) {
    int n = 0;
    for (auto p = s.find(m); p != std::string::npos; p = s.find(m, p + m.size())) ++n;
    return n;
  }
  // >0 bytes appended, 0 at EOF, -errno on failure, -ETIMEDOUT after 5 s.
  long ReadSome(std::string& out) {
    pollfd p{sock_.native_handle(), POLLIN, 0};
    int pr = ::poll(&p, 1, 5000);
    if (pr == 0) return -ETIMEDOUT;
    if (pr < 0) return -errno;
    char buf[8192];
    ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
    if (n < 0) return -errno;
    out.append(buf, static_cast<std::size_t>(n));
    return n;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
};

// Reads a whole response body.
inline boost::asio::awaitable<std::string> BodyText(Response& r) {
  auto s = co_await ReadAll(*r.body, 64 << 20);
  co_return s ? *s : "<error: " + s.error().Message() + ">";
}

// A byte stream that hands out fixed input `piece` bytes per read, then
// end of stream, and keeps what is written to it: for bytes that arrive
// split at every possible place, which loopback TCP rarely does.
class PieceStream final : public utils::ByteStream {
 public:
  PieceStream(boost::asio::any_io_executor ex, std::string input, std::size_t piece,
              std::shared_ptr<std::string> written)
      : ex_(std::move(ex)), input_(std::move(input)), piece_(piece), written_(std::move(written)) {}

  boost::asio::awaitable<utils::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    if (reset_) co_return utils::Fail("reset");
    std::size_t n = std::min({buf.size(), input_.size() - pos_, piece_});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  boost::asio::awaitable<utils::Result<void>> WriteAll(std::span<const std::uint8_t> d) override {
    if (reset_) co_return utils::Fail("reset");
    written_->append(reinterpret_cast<const char*>(d.data()), d.size());
    co_return utils::Ok();
  }
  boost::asio::awaitable<utils::Result<void>> CloseWrite() override { co_return utils::Ok(); }
  void Reset() override { reset_ = true; }
  boost::asio::any_io_executor GetExecutor() override { return ex_; }
  std::string LocalAddress() const override { return "piece-local"; }
  std::string RemoteAddress() const override { return "piece-remote"; }
  std::string Network() const override { return "piece"; }

 private:
  boost::asio::any_io_executor ex_;
  std::string input_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  std::shared_ptr<std::string> written_;
  bool reset_ = false;
};

}  // namespace norvane::http::testing
