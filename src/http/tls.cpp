/*
 * Runs TLS over a TCP socket that is already connected, for both the client and the server side. A
 * context is made first from CA or certificate files, then shared by the streams built on it. A
 * stream takes over the socket, and one of its two handshakes has to succeed before data is read
 * or written. Failures come back as results, not exceptions, because each asio call is given an
 * error code. The listener joins these steps: it accepts a TCP stream, moves the socket out and
 * hands on the TLS stream once the handshake is done.
 */
#include "http/tls.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "http/errors.hpp"
#include "http/tcp.hpp"

namespace norvane::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

utils::Result<TlsContextPtr> MakeClientTlsContext(const std::string& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (ca_file.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(ca_file, ec);
  }
  // ec holds the outcome of whichever CA call ran above, so one test covers both the system store
  // and the given file.
  if (ec) return utils::Fail(utils::Error::Format("tls: loading CA certificates: {}", ec.message()));
  ctx->set_verify_mode(ssl::verify_peer, ec);
  return ctx;
}

utils::Result<TlsContextPtr> MakeServerTlsContext(const std::string& cert_file, const std::string& key_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
  // Each step runs only if the one before it succeeded, so ec still holds the first failure when
  // it is reported below.
  if (!ec) ctx->use_certificate_chain_file(cert_file, ec);
  if (!ec) ctx->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return utils::Fail(utils::Error::Format("tls: loading certificate: {}", ec.message()));
  return ctx;
}

// stream_ is built from *ctx_, so ctx_ must stay declared before it. The addresses are stored now
// because they can no longer be asked of the socket once it is closed; one that cannot be read
// stays empty.
TlsStream::TlsStream(TlsContextPtr ctx, tcp::socket socket) : ctx_(std::move(ctx)), stream_(std::move(socket), *ctx_) {
  boost::system::error_code ec;
  auto l = stream_.lowest_layer().local_endpoint(ec);
  if (!ec) local_ = EndpointString(l);
  auto r = stream_.lowest_layer().remote_endpoint(ec);
  if (!ec) remote_ = EndpointString(r);
  stream_.lowest_layer().set_option(tcp::no_delay(true), ec);
}

TlsStream::~TlsStream() { Reset(); }

asio::awaitable<utils::Result<void>> TlsStream::ClientHandshake(const std::string& host) {
  SSL* ssl = stream_.native_handle();
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  // These checks belong to this connection, not to the shared context, and must be set before the
  // handshake, which verifies the certificate against them.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  ec = {};
  co_await stream_.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return utils::Ok();
  // ec only says that the handshake failed; the verify result says whether the certificate was the
  // cause. If it is X509_V_OK, the failure lay elsewhere, such as a dropped connection, and ec
  // itself is reported.
  long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    co_return utils::Fail(MakeNetError("tls", "", remote_, NetFailure::kTLSHostname,
                                       fmt::format("failed to verify certificate: x509: certificate is not valid for {}", host)));
  }
  if (verify != X509_V_OK) {
    co_return utils::Fail(MakeNetError("tls", "", remote_, NetFailure::kTLSCertificate,
                                       fmt::format("failed to verify certificate: x509: {}",
                                                   X509_verify_cert_error_string(verify))));
  }
  co_return utils::Fail(MakeNetError("tls", "", remote_, ec));
}

asio::awaitable<utils::Result<void>> TlsStream::ServerHandshake() {
  boost::system::error_code ec;
  co_await stream_.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return utils::Fail(MakeNetError("tls", "", remote_, ec));
  co_return utils::Ok();
}

asio::awaitable<utils::Result<std::size_t>> TlsStream::ReadSome(std::span<std::uint8_t> buf) {
  boost::system::error_code ec;
  std::size_t n =
      co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  // A peer that closes without close_notify ends the stream all the same;
  // HTTP framing tells whether anything was cut short.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return std::size_t{0};
  if (ec) co_return utils::Fail(MakeNetError("read", "tcp", remote_, ec));
  co_return n;
}

asio::awaitable<utils::Result<void>> TlsStream::WriteAll(std::span<const std::uint8_t> data) {
  boost::system::error_code ec;
  // async_write repeats partial writes until everything is sent or an error occurs, so the memory
  // behind data must stay valid until this coroutine resumes.
  co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return utils::Fail(MakeNetError("write", "tcp", remote_, ec));
  co_return utils::Ok();
}

asio::awaitable<utils::Result<void>> TlsStream::CloseWrite() {
  // A TLS shutdown waits for the peer's close_notify, which may never come;
  // half-closing TCP ends our side just as clearly for HTTP's purposes.
  boost::system::error_code ec;
  stream_.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
  co_return utils::Ok();
}

// Closes the socket without a TLS shutdown. Errors are dropped, so calling it again from the
// destructor after an explicit reset does no harm.
void TlsStream::Reset() {
  boost::system::error_code ec;
  stream_.lowest_layer().close(ec);
}

asio::awaitable<utils::Result<utils::ByteStreamPtr>> TlsListener::Accept() {
  for (;;) {
    auto s = co_await tcp_->Accept();
    if (!s) co_return utils::Fail(s.error());
    // The TLS stream needs the raw socket, which only a TcpStream can give up; any other stream
    // type ends Accept with an error.
    auto* ts = dynamic_cast<TcpStream*>(s->get());
    if (!ts) co_return utils::Fail("tls: listener gave a stream that is not TCP");
    auto tls = std::make_unique<TlsStream>(ctx_, std::move(ts->Socket()));
    // A client that fails its handshake is its own problem, not the listener's.
    auto hs = co_await tls->ServerHandshake();
    // After a failed handshake tls goes out of scope, which closes that client's socket, and the
    // loop waits for the next connection.
    if (hs) co_return utils::ByteStreamPtr(std::move(tls));
  }
}

}  // namespace norvane::http
