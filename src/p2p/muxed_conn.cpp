/*
 * Presents a yamux session through the MuxedConn interface, so its users can open, accept and
 * close streams without knowing the muxer. Each call goes straight to the one shared session,
 * which holds all the connection state; the wrapper adds none of its own.
 */
#include "p2p/muxed_conn.hpp"

#include "p2p/yamux.hpp"

namespace norvane::p2p {

namespace {

class YamuxConn final : public MuxedConn {
 public:
  explicit YamuxConn(std::shared_ptr<YamuxSession> s) : s_(std::move(s)) {}

  boost::asio::awaitable<utils::Result<utils::ByteStreamPtr>> OpenStream() override {
    auto r = co_await s_->OpenStream();
    if (!r) co_return utils::Fail(r.error());
    // Only the success value changes type here, from the session's own stream pointer to the
    // general byte stream pointer.
    co_return utils::ByteStreamPtr(std::move(*r));
  }
  boost::asio::awaitable<utils::Result<utils::ByteStreamPtr>> AcceptStream() override {
    auto r = co_await s_->AcceptStream();
    if (!r) co_return utils::Fail(r.error());
    co_return utils::ByteStreamPtr(std::move(*r));
  }
  void Close() override { s_->Close(); }
  bool IsClosed() const override { return s_->IsClosed(); }
  void OnClose(std::function<void(const utils::Error&)> cb) override { s_->OnClose(std::move(cb)); }
  boost::asio::any_io_executor GetExecutor() const override { return s_->GetExecutor(); }

 private:
  std::shared_ptr<YamuxSession> s_;
};

}  // namespace

MuxedConnPtr MuxedYamux(std::shared_ptr<YamuxSession> session) {
  return std::make_shared<YamuxConn>(std::move(session));
}

}  // namespace norvane::p2p
