#pragma once
// TLS (OpenSSL through asio::ssl) as a utils::ByteStream, for the HTTPS
// client and for test servers.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <string>

#include "http/listener.hpp"
#include "utils/context.hpp"
#include "utils/stream.hpp"

namespace norvane::http {

using TlsContextPtr = std::shared_ptr<boost::asio::ssl::context>;

// A client context that verifies peers against the system's CA store, or
// only against the PEM bundle ca_file when one is given.
utils::Result<TlsContextPtr> MakeClientTlsContext(const std::string& ca_file = {});
// A server context from PEM files.
utils::Result<TlsContextPtr> MakeServerTlsContext(const std::string& cert_file, const std::string& key_file);

class TlsStream final : public utils::ByteStream {
 public:
  using SslStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  TlsStream(TlsContextPtr ctx, boost::asio::ip::tcp::socket socket);
  ~TlsStream() override;

  // Client handshake: sends host as SNI (unless it is an IP address) and
  // checks that the certificate names it. Failures are NetErrors whose kind
  // tells an untrusted certificate and a wrong host name apart.
  boost::asio::awaitable<utils::Result<void>> ClientHandshake(const std::string& host);
  boost::asio::awaitable<utils::Result<void>> ServerHandshake();

  boost::asio::awaitable<utils::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<utils::Result<void>> WriteAll(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<utils::Result<void>> CloseWrite() override;
  void Reset() override;
  boost::asio::any_io_executor GetExecutor() override { return stream_.get_executor(); }
  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }
  std::string Network() const override { return "tcp"; }

 private:
  TlsContextPtr ctx_;
  SslStream stream_;
  std::string local_, remote_;
};

// Accepts TCP connections and completes the server handshake on each, one
// after the other (for tests and development servers, not for the public).
class TlsListener final : public Listener {
 public:
  TlsListener(ListenerPtr tcp, TlsContextPtr ctx) : tcp_(std::move(tcp)), ctx_(std::move(ctx)) {}
  boost::asio::awaitable<utils::Result<utils::ByteStreamPtr>> Accept() override;
  void Close() override { tcp_->Close(); }
  std::string Address() const override { return tcp_->Address(); }

 private:
  ListenerPtr tcp_;
  TlsContextPtr ctx_;
};

}  // namespace norvane::http
