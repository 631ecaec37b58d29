// Registration with the agent proxy: who the agent is, and, while the
// service is still setting the agent up, proof of its identity by a
// signature over the service's nonce.

#include <openssl/evp.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "http/body.hpp"
#include "http/status.hpp"

namespace norvane::agent {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace lg = utils::log;
using utils::Error;
using utils::Result;

// peer_id, id and agent_version are written on every call, while the other fields are left out
// when empty or zero. The first registration call therefore carries no signed_nonce key, and the
// second does once ProcessNonce has filled it in.
std::string Registration::ToJSON() const {
  bj::object o;
  o["peer_id"] = peer_id;
  o["id"] = id;
  o["agent_version"] = agent_version;
  if (!signed_nonce.empty()) o["signed_nonce"] = signed_nonce;
  if (!proxy_url.empty()) o["proxy_url"] = proxy_url;
  if (!proxy_host_header.empty()) o["proxy_host_header"] = proxy_host_header;
  if (downstream_proxy_port != 0) o["downstream_proxy_port"] = downstream_proxy_port;
  if (!agent_hostname.empty()) o["agent_hostname"] = agent_hostname;
  if (!agent_platform.empty()) o["agent_platform"] = agent_platform;
  if (!root.empty()) o["root"] = root;
  if (!permission_set.empty()) o["permission_set"] = permission_set;
  return bj::serialize(o);
}

namespace {

// The limit is inclusive: a nonce of exactly 1024 bytes passes the size check in CheckNonce.
constexpr std::size_t kMaxNonceBytes = 1024;

// Padding "=" and the "." that joins JWS segments are both outside this alphabet, so padded base64
// and "header.payload" text give false.
bool IsBase64URL(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::string Base64(std::span<const std::uint8_t> data) {
  // Four characters for every three bytes, rounded up: a 64-byte signature takes 4 * ((64 + 2) /
  // 3) = 88. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator, and the count it returns leaves that NUL out.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// Must run before the key is used on a nonce, because the proxy chooses the text that gets signed.
// The two prefixes contain ":" and would fail the alphabet check as well; testing them first gives
// a more telling error.
Result<void> CheckNonce(std::string_view nonce) {
  if (nonce.size() > kMaxNonceBytes) {
    return utils::Fail(fmt::format("refusing to sign a nonce of {} bytes (at most {})", nonce.size(), kMaxNonceBytes));
  }
  for (std::string_view prefix : {"noise-libp2p-static-key:", "libp2p-tls-handshake:"}) {
    if (nonce.starts_with(prefix)) return utils::Fail("refusing to sign a nonce shaped like a libp2p handshake payload");
  }
  // Nonces are base64url text. Anything else, a JWS signing input
  // ("header.payload") above all, and whatever header it starts with, is
  // refused: the signature would be a token the agent itself accepts.
  if (!IsBase64URL(nonce)) return utils::Fail("refusing to sign a nonce that is not base64url text");
  return {};
}

// Blocks the calling thread until the exchange has finished on io_, so it must not be called from
// a thread io_ needs to make progress, or get() would wait forever. *answered becomes true once a
// whole reply has been read and is left as it was when the transport fails; a null pointer is
// allowed.
Result<RegistrationResponse> Agent::MakeDownstreamRegistrationCall(const utils::Context& ctx, const p2p::PeerId& proxy,
                                                                   const Registration& reg, bool* answered) {
  downstream_peer_->Store(proxy);
  std::string url = fmt::format("libp2p://{}/register_agent", proxy.ToString());
  auto req = http::NewRequestWithString(ctx, "POST", url, reg.ToJSON());
  if (!req) return std::unexpected(req.error());
  (*req)->header.Set("Content-Type", "application/json");

  struct Reply {
    int status = 0;
    std::string body;
  };
  auto limit = opts_.registration_reply_limit;
  auto reply = [&]() -> Result<Reply> {
    try {
      // The coroutine borrows req and limit by reference. That holds because get() keeps this
      // frame alive until the coroutine is done.
      return asio::co_spawn(
                 io_.get_executor(),
                 [&]() -> asio::awaitable<Result<Reply>> {
                   auto resp = co_await Client->Do(*req);
                   if (!resp) co_return std::unexpected(resp.error());
                   auto body = co_await http::ReadAll(*resp->body, limit);
                   if (!body) co_return std::unexpected(body.error());
                   co_return Reply{resp->status, std::move(*body)};
                 },
                 asio::use_future)
          .get();
    } catch (const std::exception& e) {
      // An exception that leaves the coroutine travels through the future and is rethrown by
      // get(); here it becomes an ordinary error result.
      return utils::Fail(e.what());
    }
  }();
  if (!reply) return std::unexpected(reply.error());
  // Set before the status is looked at, so a 500 or an unreadable body still counts as an answer.
  if (answered) *answered = true;

  if (reply->status == 200) {
    boost::system::error_code ec;
    auto v = bj::parse(reply->body, ec);
    // Valid JSON that is not an object, such as "[]", leaves ec clear and is caught by the second
    // test. The raw body is joined to the error so the log shows what the proxy really sent.
    if (ec || !v.is_object()) {
      Error decode = Error::New(ec ? ec.message() : std::string("json: cannot unmarshal into RegistrationResponse"));
      return std::unexpected(utils::Join({Error::New(reply->body), decode}));
    }
    RegistrationResponse out;
    // A missing key and a value of another type both read as empty text, so neither fails the call
    // here.
    auto text = [&](const char* key) -> std::string {
      auto* f = v.as_object().if_contains(key);
      return f && f->is_string() ? std::string(f->as_string()) : std::string();
    };
    out.error = text("error");
    out.nonce = text("nonce");
    out.status = text("status");
    // A 200 reply may still carry a refusal in its "error" field.
    if (!out.error.empty()) return std::unexpected(Error::New(out.error));
    return out;
  }
  return std::unexpected(utils::Join(
      {Error::New(reply->body), Error::New(fmt::format("failed to register agent with API - {} {} - {}",
                                                       reply->status, http::StatusText(reply->status), url))}));
}

// Makes the first call and, if the proxy answers "in_setup", goes through ProcessNonce for the
// signed second one. Any other status in a successful reply ends the registration without a
// signature. Both calls report through the same answered pointer.
Result<void> Agent::Register(const utils::Context& ctx, const p2p::PeerId& proxy, bool* answered) {
  char name[256] = {};
  std::string hostname;
  // The buffer is zeroed and its last byte is kept out of the call, so a truncated name is still
  // terminated. Failure is not fatal: the hostname stays empty and ToJSON leaves it out.
  if (::gethostname(name, sizeof(name) - 1) == 0) {
    hostname = name;
  } else {
    Logger.Debug("failed to get hostname", lg::String("error", "gethostname failed"));
  }
  std::string platform = Platform();
  Logger.Debug("registering agent with API", lg::String("peerID", proxy.ToString()), lg::String("hostname", hostname),
               lg::Int64("agentID", config_.id), lg::String("agentVersion", config_.Version()),
               lg::String("agentPlatform", platform));
  Registration reg;
  reg.peer_id = host_->ID().ToString();
  reg.id = config_.id;
  reg.agent_version = config_.Version();
  reg.agent_hostname = hostname;
  reg.agent_platform = platform;
  reg.root = config_.root;
  reg.permission_set = config_.permission_set;

  // Both failure paths go through here, so the connection to the proxy is closed before the error
  // is returned.
  auto fail = [&](Error e) -> Result<void> {
    host_->ClosePeer(proxy);
    return std::unexpected(utils::Join({Error::New("failed to register agent with API"), e}));
  };
  auto first = MakeDownstreamRegistrationCall(ctx, proxy, reg, answered);
  if (!first) return fail(first.error());
  if (first->status == "in_setup") {
    Logger.Info("negotiating identity with downstream agent proxy", lg::String("status", first->status));
    if (auto r = ProcessNonce(ctx, reg, *first, proxy, answered); !r) return fail(r.error());
    // exchange returns the earlier value, so raise_registered_ runs for the first completed
    // handshake and not again when Register is repeated.
    if (!registered_.exchange(true)) raise_registered_();
    Logger.Info("identity verified with downstream agent proxy", lg::String("status", "complete"));
  }
  return {};
}

// reg is taken by value, so the signature is added to a copy and the caller's registration stays
// unsigned. The second reply must say "complete"; another "in_setup" is an error, which keeps the
// handshake to one round.
Result<void> Agent::ProcessNonce(const utils::Context& ctx, Registration reg, const RegistrationResponse& first,
                                 const p2p::PeerId& proxy, bool* answered) {
  if (auto r = CheckNonce(first.nonce); !r) return r;
  if (!key_) return utils::Fail("no private key");
  // The signature covers the nonce's characters as received, not the bytes they would decode to.
  auto sig = key_->Sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(first.nonce.data()),
                                                     first.nonce.size()));
  if (!sig) return std::unexpected(sig.error());
  reg.signed_nonce = Base64(*sig);
  // Whether the signed call is answered is a question of its own: a
  // connection lost after the nonce arrived is a disconnect, not a refusal.
  if (answered) *answered = false;
  auto second = MakeDownstreamRegistrationCall(ctx, proxy, reg, answered);
  if (!second) return std::unexpected(second.error());
  if (second->status != "complete") return utils::Fail(fmt::format("unexpected status - {}", second->status));
  return {};
}

}  // namespace norvane::agent
