#pragma once
// Noise_XX_25519_ChaChaPoly_SHA256 as libp2p uses it ("/noise"):
//   -> e
//   <- e, ee, s, es   + payload
//   -> s, se          + payload
// The payload is the NoiseHandshakePayload protobuf: the sender's libp2p
// identity key and its signature over "noise-libp2p-static-key:" + its Noise
// static key (extensions are tolerated and ignored). Every message travels
// with a 2-byte big-endian length; a message is at most 65535 bytes, so a
// transport message carries at most 65519 bytes of plaintext.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/keys.hpp"
#include "p2p/peer_id.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace norvane::p2p {

inline constexpr std::string_view kNoiseProtocolId = "/noise";
inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseTagSize = 16;
inline constexpr std::size_t kNoiseMaxPlaintext = kNoiseMaxMessage - kNoiseTagSize;

// ChaCha20-Poly1305 with a 64-bit counter nonce (Noise CipherState). Keeps
// one OpenSSL context for the life of the key.
class NoiseCipher {
 public:
  NoiseCipher();
  ~NoiseCipher();
  NoiseCipher(NoiseCipher&&) noexcept;
  NoiseCipher& operator=(NoiseCipher&&) noexcept;
  NoiseCipher(const NoiseCipher&) = delete;
  NoiseCipher& operator=(const NoiseCipher&) = delete;

  void SetKey(std::span<const std::uint8_t, 32> key);
  // An independent copy (key and nonce).
  NoiseCipher Clone() const;
  bool HasKey() const { return has_key_; }
  std::uint64_t Nonce() const { return nonce_; }

  // out must hold plaintext.size() + 16 bytes; in-place (out == plaintext) is
  // allowed. Increments the nonce.
  utils::Result<void> Encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                              std::uint8_t* out);
  // out must hold ciphertext.size() - 16 bytes; in place allowed. An error on
  // a bad tag (the nonce still advances only on success).
  utils::Result<void> Decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                              std::uint8_t* out);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> enc_;
  std::unique_ptr<Ctx> dec_;
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

// The handshake payload protobuf.
struct NoiseHandshakePayload {
  std::vector<std::uint8_t> identity_key;  // PublicKey protobuf
  std::vector<std::uint8_t> identity_sig;
  std::vector<std::string> stream_muxers;  // from extensions, informative only

  std::vector<std::uint8_t> Encode() const;
  static utils::Result<NoiseHandshakePayload> Decode(std::span<const std::uint8_t> in);
};

// The result of a completed handshake.
struct NoiseSessionKeys {
  NoiseCipher send;
  NoiseCipher recv;
  PeerId remote_peer;
  PublicKey remote_key;
  std::array<std::uint8_t, 32> handshake_hash{};
};

// The XX handshake as a pure state machine (no I/O): the caller moves
// messages (without the 2-byte length) between WriteMessage and ReadMessage
// in turn: initiator writes 1, reads 2, writes 3; responder reads 1, writes 2,
// reads 3.
class NoiseHandshake {
 public:
  struct Options {
    bool initiator = true;
    // When set, the remote must prove this identity, or the handshake fails.
    std::optional<PeerId> expected_remote;
    // Fixed keys, for known-answer tests only; generated when unset.
    std::optional<std::array<std::uint8_t, 32>> static_private;
    std::optional<std::array<std::uint8_t, 32>> ephemeral_private;
    // Muxers to list in our payload's extensions (responder and message 3).
    std::vector<std::string> stream_muxers;
  };

  ~NoiseHandshake();
  NoiseHandshake(NoiseHandshake&&) noexcept;
  NoiseHandshake& operator=(NoiseHandshake&&) noexcept;

  static utils::Result<NoiseHandshake> Create(const Ed25519PrivateKey& identity, Options opts);
  // An independent copy of the handshake as it stands, e.g. to try many
  // next messages from one point without redoing the key agreements before.
  NoiseHandshake Clone() const;

  bool Initiator() const;
  // True when it is our turn to write.
  bool WantsWrite() const;
  bool Done() const;

  utils::Result<std::vector<std::uint8_t>> WriteMessage();
  utils::Result<void> ReadMessage(std::span<const std::uint8_t> message);

  // After Done(): the transport ciphers and the authenticated remote.
  utils::Result<NoiseSessionKeys> Finish();

  // Our Noise static public key.
  std::array<std::uint8_t, 32> StaticPublicKey() const;

 private:
  NoiseHandshake();
  struct State;
  std::unique_ptr<State> st_;
};

// Decodes a 2-byte big-endian frame length header (for the fuzzer and tests).
inline std::size_t NoiseFrameLength(const std::uint8_t* p) { return (std::size_t(p[0]) << 8) | p[1]; }

// A ByteStream secured with the session keys over an underlying stream.
// Reads decrypt frame by frame; writes are split into maximal frames and
// sent with as few underlying writes as is sensible. One reader and one
// writer may be active at a time (on the stream's executor).
class NoiseStream final : public utils::ByteStream {
 public:
  NoiseStream(utils::ByteStreamPtr inner, NoiseSessionKeys keys);
  ~NoiseStream() override;

  boost::asio::awaitable<utils::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<utils::Result<void>> WriteAll(std::span<const std::uint8_t> data) override;
  // Noise has no half-close of its own: this closes the write side of the
  // underlying stream.
  boost::asio::awaitable<utils::Result<void>> CloseWrite() override;
  void Reset() override;
  boost::asio::any_io_executor GetExecutor() override;
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;
  std::string Network() const override;

  const PeerId& RemotePeer() const { return remote_peer_; }
  const PublicKey& RemoteKey() const { return remote_key_; }
  utils::ByteStream& Inner() { return *inner_; }

 private:
  boost::asio::awaitable<utils::Result<void>> FillAtLeast(std::size_t n);

  utils::ByteStreamPtr inner_;
  NoiseCipher send_;
  NoiseCipher recv_;
  PeerId remote_peer_;
  PublicKey remote_key_;

  // Ciphertext read from the inner stream, [rpos_, rend_) not yet used.
  // (Not value-initialised: only what is read into it is ever touched.)
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rbuf_size_ = 0;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  // Decrypted plaintext of the current frame not yet handed out (it lives
  // in rbuf_ at [ppos_, pend_)).
  std::size_t ppos_ = 0;
  std::size_t pend_ = 0;
  bool read_failed_ = false;
  utils::Error read_error_;

  std::vector<std::uint8_t> wbuf_;
  bool write_failed_ = false;
};

// Runs the handshake over s (framing included) and returns the secured
// stream. The initiator passes the peer it expects (mismatch is refused).
boost::asio::awaitable<utils::Result<std::unique_ptr<NoiseStream>>> NoiseSecureOutbound(
    utils::ByteStreamPtr s, const Ed25519PrivateKey& identity, const std::optional<PeerId>& expected_remote);
boost::asio::awaitable<utils::Result<std::unique_ptr<NoiseStream>>> NoiseSecureInbound(
    utils::ByteStreamPtr s, const Ed25519PrivateKey& identity);

}  // namespace norvane::p2p
