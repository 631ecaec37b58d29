#include "p2p/libp2p_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvane::p2p {

namespace asio = boost::asio;
using utils::Error;
using utils::Fail;
using utils::Result;

namespace {
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, StreamPtr)>;
}

struct StreamListener::State {
  explicit State(asio::any_io_executor ex) : channel(std::move(ex), 0) {}
  // No buffer: a sender waits until Accept takes its stream. Closing fails
  // the waiting senders, whose streams are then dropped (reset).
  Channel channel;
  std::weak_ptr<Host> host;
  std::string protocol;
  std::atomic<bool> closed{false};
};

std::shared_ptr<StreamListener> StreamListener::Listen(const HostPtr& host, std::string protocol, Admit admit) {
  auto l = std::shared_ptr<StreamListener>(new StreamListener());
  l->st_ = std::make_shared<State>(host->GetExecutor());
  l->st_->host = host;
  l->st_->protocol = protocol;
  l->address_ = host->ID().ToString();
  std::weak_ptr<State> weak = l->st_;
  host->SetStreamHandler(std::move(protocol), [weak, admit = std::move(admit)](StreamPtr s) -> asio::awaitable<void> {
    auto st = weak.lock();
    if (!st || st->closed || (admit && !admit(s->RemotePeer()))) {
      s->Reset();
      co_return;
    }
    // (The error code is named: g++ 12 mishandles braced temporaries in a
    // co_await expression.)
    boost::system::error_code none;
    auto [ec] = co_await st->channel.async_send(none, std::move(s), asio::as_tuple(asio::use_awaitable));
    (void)ec;  // on failure the stream went with the operation: reset
  });
  return l;
}

StreamListener::~StreamListener() { Close(); }

asio::awaitable<Result<utils::ByteStreamPtr>> StreamListener::Accept() {
  auto st = st_;
  if (st->closed) co_return Fail("libp2p stream listener closed");
  auto [ec, s] = co_await st->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !s) co_return Fail("libp2p stream listener closed");
  co_return utils::ByteStreamPtr(std::move(s));
}

void StreamListener::Close() {
  if (st_->closed.exchange(true)) return;
  if (auto h = st_->host.lock()) h->RemoveStreamHandler(st_->protocol);
  // cancel() fails the senders still waiting (their streams are reset as
  // they are dropped) and any pending Accept; close() keeps it so.
  st_->channel.cancel();
  st_->channel.close();
}

asio::awaitable<Result<utils::ByteStreamPtr>> DialHttpStream(Host& host, PeerId peer, utils::Context ctx) {
  std::vector<std::string> protos{std::string(kLibp2pHttpProtocol)};
  auto s = co_await host.NewStream(std::move(peer), std::move(protos), ctx);
  if (!s) co_return Fail(s.error());
  co_return utils::ByteStreamPtr(std::move(*s));
}

namespace {

class Libp2pTransport final : public http::RoundTripper {
 public:
  explicit Libp2pTransport(const HostPtr& host) {
    std::weak_ptr<Host> weak = host;
    http::Dialer dial = [weak](const utils::Context& ctx,
                               const boost::urls::url_view& url) -> asio::awaitable<Result<utils::ByteStreamPtr>> {
      auto peer = PeerId::Parse(url.host());
      if (!peer) co_return Fail(Error::Wrap(peer.error(), "libp2p: the URL's host is not a peer id"));
      auto h = weak.lock();
      if (!h) co_return Fail("libp2p: host is closed");
      co_return co_await DialHttpStream(*h, std::move(*peer), ctx);
    };
    http::TransportOptions opts;
    opts.max_idle_per_host = 0;  // one stream per exchange
    inner_ = http::Transport::WithDialer(host->GetExecutor(), std::move(dial), opts);
  }

  asio::awaitable<Result<http::Response>> RoundTrip(http::RequestPtr req) override {
    if (!req->host.empty()) {
      // The Host header names the peer; the dialer reads it from the URL.
      auto peer = PeerId::Parse(req->host);
      if (!peer) co_return Fail(Error::Wrap(peer.error(), "libp2p: the Host header is not a peer id"));
      req->url.set_encoded_host(peer->ToString());
    }
    co_return co_await inner_->RoundTrip(std::move(req));
  }

 private:
  std::shared_ptr<http::Transport> inner_;
};

}  // namespace

http::RoundTripperPtr NewLibp2pTransport(const HostPtr& host) { return std::make_shared<Libp2pTransport>(host); }

}  // namespace norvane::p2p
