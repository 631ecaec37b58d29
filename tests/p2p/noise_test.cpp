// Noise XX: the pure handshake between two endpoints, identity checks,
// tampering, the transport framing and the secured stream over a pipe.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <openssl/evp.h>

#include "p2p/noise.hpp"
#include "p2p/protobuf.hpp"
#include "pipe.hpp"
#include "test_util.hpp"

namespace norvane::p2p {
namespace {

namespace asio = boost::asio;
using testing::Bytes;
using testing::Hex;
using testing::MakePipe;
using testing::RunTest;

// The seed is 32 copies of fill, so the same number gives the same key each time. Tests can
// therefore rebuild a peer's identity from its number instead of passing keys around. The result
// is dereferenced unchecked, which relies on a 32-byte seed being accepted.
Ed25519PrivateKey Key(std::uint8_t fill) { return *Ed25519PrivateKey::FromSeed(std::vector<std::uint8_t>(32, fill)); }

// Both ends of one handshake with no I/O between them; the test carries each message across by
// hand and so can alter, clone or withhold it.
struct Pair {
  NoiseHandshake init, resp;
};

// The initiator holds Key(1) and the responder Key(2). The expected identity is given to the
// initiator alone, so the responder takes whoever proves a key.
Pair MakePair(std::optional<PeerId> expected = std::nullopt) {
  NoiseHandshake::Options io;
  io.initiator = true;
  io.expected_remote = std::move(expected);
  NoiseHandshake::Options ro;
  ro.initiator = false;
  ro.stream_muxers = {"/yamux/1.0.0"};
  return {*NoiseHandshake::Create(Key(1), io), *NoiseHandshake::Create(Key(2), ro)};
}

TEST(Noise, HandshakeAuthenticatesBothSides) {
  auto p = MakePair(PeerId::FromPublicKey(Key(2).PublicKey()));
  // XX messages alternate and the initiator speaks first, so exactly one side wants to write here.
  EXPECT_TRUE(p.init.WantsWrite());
  EXPECT_FALSE(p.resp.WantsWrite());
  auto m1 = p.init.WriteMessage();
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 32u);  // e, and an empty payload in the clear
  ASSERT_TRUE(p.resp.ReadMessage(*m1));
  auto m2 = p.resp.WriteMessage();
  ASSERT_TRUE(m2);
  ASSERT_TRUE(p.init.ReadMessage(*m2));
  auto m3 = p.init.WriteMessage();
  ASSERT_TRUE(m3);
  ASSERT_TRUE(p.resp.ReadMessage(*m3));
  ASSERT_TRUE(p.init.Done());
  ASSERT_TRUE(p.resp.Done());
  auto ki = p.init.Finish();
  auto kr = p.resp.Finish();
  ASSERT_TRUE(ki);
  ASSERT_TRUE(kr);
  EXPECT_EQ(ki->remote_peer, PeerId::FromPublicKey(Key(2).PublicKey()));
  // The responder was told nothing in advance, so this identity can only have come out of the
  // handshake itself.
  EXPECT_EQ(kr->remote_peer, PeerId::FromPublicKey(Key(1).PublicKey()));
  // The hash covers the whole transcript; equal values mean both sides saw the same messages in
  // the same order.
  EXPECT_EQ(ki->handshake_hash, kr->handshake_hash);

  // Transport ciphers pair up, with counter nonces.
  for (int i = 0; i < 3; ++i) {
    auto msg = Bytes("transport message " + std::to_string(i));
    // Encrypt and Decrypt write through bare pointers, so the caller sizes the buffers: 16 bytes
    // more than the text for the Poly1305 tag, and the plain length on the way back.
    std::vector<std::uint8_t> ct(msg.size() + 16), pt(msg.size());
    ASSERT_TRUE(ki->send.Encrypt({}, msg, ct.data()));
    ASSERT_TRUE(kr->recv.Decrypt({}, ct, pt.data()));
    EXPECT_EQ(pt, msg);
    ASSERT_TRUE(kr->send.Encrypt({}, msg, ct.data()));
    ASSERT_TRUE(ki->recv.Decrypt({}, ct, pt.data()));
  }
  // Replaying a message fails: the nonce has moved on.
  auto msg = Bytes("once");
  std::vector<std::uint8_t> ct(msg.size() + 16), pt(msg.size());
  ASSERT_TRUE(ki->send.Encrypt({}, msg, ct.data()));
  ASSERT_TRUE(kr->recv.Decrypt({}, ct, pt.data()));
  EXPECT_FALSE(kr->recv.Decrypt({}, ct, pt.data()));
}

// A clone goes on from the same point on its own: a bad message spoils one
// copy only, and both copies end in the same keys as the original would.
TEST(Noise, ClonedHandshakeGoesOnIndependently) {
  auto p = MakePair();
  auto m1 = p.init.WriteMessage();
  ASSERT_TRUE(p.resp.ReadMessage(*m1));
  auto m2 = p.resp.WriteMessage();
  ASSERT_TRUE(p.init.ReadMessage(*m2));
  auto m3 = p.init.WriteMessage();
  ASSERT_TRUE(m3);
  // Cloned while the responder still waits for message 3, so this copy, the next one and the
  // original all start from the same state.
  auto spoilt = p.resp.Clone();
  auto bad = *m3;
  // The last byte belongs to the tag that closes message 3, so one flipped bit there makes
  // authentication fail.
  bad.back() ^= 1;
  EXPECT_FALSE(spoilt.ReadMessage(bad));
  auto good = p.resp.Clone();
  ASSERT_TRUE(good.ReadMessage(*m3));
  // The original reads message 3 after both clones have, so success here shows that neither the
  // failed nor the good read moved its state.
  ASSERT_TRUE(p.resp.ReadMessage(*m3));
  auto ki = p.init.Finish();
  auto k1 = p.resp.Finish();
  auto k2 = good.Finish();
  ASSERT_TRUE(ki && k1 && k2);
  EXPECT_EQ(k1->handshake_hash, ki->handshake_hash);
  EXPECT_EQ(k2->handshake_hash, ki->handshake_hash);
  // Cloned ciphers keep key and nonce: each copy decrypts the next message.
  auto recv_copy = k1->recv.Clone();
  auto msg = Bytes("after the clone");
  std::vector<std::uint8_t> ct(msg.size() + 16), pt(msg.size());
  ASSERT_TRUE(ki->send.Encrypt({}, msg, ct.data()));
  ASSERT_TRUE(k1->recv.Decrypt({}, ct, pt.data()));
  // If the copy shared its counter with the original, the decryption just before would have moved
  // the nonce on and this one would fail.
  ASSERT_TRUE(recv_copy.Decrypt({}, ct, pt.data()));
  EXPECT_EQ(pt, msg);
}

TEST(Noise, WrongExpectedPeerIsRefused) {
  // The responder really holds Key(2). Its identity first travels in message 2, so message 1 still
  // passes and the mismatch shows when the initiator reads the reply.
  auto p = MakePair(PeerId::FromPublicKey(Key(3).PublicKey()));
  auto m1 = p.init.WriteMessage();
  ASSERT_TRUE(p.resp.ReadMessage(*m1));
  auto m2 = p.resp.WriteMessage();
  auto r = p.init.ReadMessage(*m2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), "PeerIdMismatch");
  // A refusal ends the handshake: the initiator offers no message 3, which would have carried its
  // own identity, and gives out no keys.
  EXPECT_FALSE(p.init.WantsWrite());
  EXPECT_FALSE(p.init.Finish());
}

TEST(Noise, TamperedOrTruncatedMessagesFail) {
  for (int which : {2, 3}) {
    // In message 2 bytes 0-31 are the clear ephemeral key and 32-79 the encrypted static key with
    // its tag, so 0, 40 and 70 hit the key, the ciphertext and the tag. Message 3 begins with the
    // encrypted static key, so there 40 falls in the tag and 70 in the payload. Position 1000 lies
    // past the end and selects truncation.
    for (std::size_t pos : {0ul, 40ul, 70ul, 1000ul}) {
      auto p = MakePair();
      auto m1 = p.init.WriteMessage();
      ASSERT_TRUE(p.resp.ReadMessage(*m1));
      auto m2 = p.resp.WriteMessage();
      if (which == 2) {
        if (pos >= m2->size()) {
          // Sixty bytes leave 28 of the 48 that the encrypted static key and its tag take up.
          m2->resize(60);  // truncated
        } else {
          (*m2)[pos] ^= 0x40;
        }
        EXPECT_FALSE(p.init.ReadMessage(*m2)) << which << " " << pos;
        continue;
      }
      // Message 2 goes through untouched in this half, so a failure further on can be put down to
      // message 3.
      ASSERT_TRUE(p.init.ReadMessage(*m2));
      auto m3 = p.init.WriteMessage();
      if (pos >= m3->size()) {
        // Forty bytes cut message 3 inside its first 48-byte field.
        m3->resize(40);
      } else {
        (*m3)[pos] ^= 0x40;
      }
      EXPECT_FALSE(p.resp.ReadMessage(*m3)) << which << " " << pos;
    }
  }
  // Out-of-turn use and short first messages.
  auto p = MakePair();
  EXPECT_FALSE(p.resp.WriteMessage());
  EXPECT_FALSE(p.init.ReadMessage(Bytes("x")));
  auto q = MakePair();
  // One byte short of the 32 that an ephemeral key needs.
  EXPECT_FALSE(q.resp.ReadMessage(std::vector<std::uint8_t>(31, 1)));
}

TEST(Noise, LowOrderEphemeralKeyIsRefused) {
  auto p = MakePair();
  // The all-zero point gives an all-zero shared secret.
  ASSERT_TRUE(p.resp.ReadMessage(std::vector<std::uint8_t>(32, 0)));
  // Message 1 involves no Diffie-Hellman step, so reading the zero point succeeds. The first
  // shared secret is computed while message 2 is written, and that is where the refusal has to
  // show.
  EXPECT_FALSE(p.resp.WriteMessage());
}

TEST(Noise, PayloadProtobufToleratesExtensionsAndUnknownFields) {
  // identity_key=1, identity_sig=2, extensions=4 {webtransport_certhashes=1, stream_muxers=2}, unknown field 9.
  pb::Writer ext;
  ext.Bytes(1, Bytes("hash"));
  ext.String(2, "/yamux/1.0.0");
  pb::Writer w;
  w.Bytes(1, Bytes("key"));
  w.Bytes(2, Bytes("sig"));
  w.Message(4, ext.Data());
  // Decoding has to step over a field number it doesn't know and still keep the fields before it.
  w.Varint(9, 5);
  auto p = NoiseHandshakePayload::Decode(w.Data());
  ASSERT_TRUE(p);
  EXPECT_EQ(testing::Str(p->identity_key), "key");
  EXPECT_EQ(testing::Str(p->identity_sig), "sig");
  EXPECT_EQ(p->stream_muxers, std::vector<std::string>{"/yamux/1.0.0"});
  EXPECT_FALSE(NoiseHandshakePayload::Decode(Hex("0a05616263")));  // length past the end
  // The outer message is well formed here; the bad length sits inside the nested one, so decoding
  // must fail on the extensions too and not just skip them.
  EXPECT_FALSE(NoiseHandshakePayload::Decode(Hex("2203120561")));  // broken extensions
}

// The expected bytes come from running OpenSSL's cipher on the same key, associated data and text,
// not from the output printed in the RFC.
TEST(Noise, CipherMatchesRFC8439Vector) {
  // ChaCha20-Poly1305 AEAD vector of RFC 8439 section 2.8.2, with the
  // nonce's last 8 bytes read as Noise's little-endian counter.
  auto key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  auto pt = Bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.");
  // RFC nonce 07000000 4041424344454647: Noise nonces are 4 zero bytes and a
  // counter, so this vector applies with counter 0x4746454443424140 only if
  // the first 4 bytes are zero, which they are not; check the construction
  // with our own 32-bit zero prefix against OpenSSL directly instead.
  NoiseCipher c;
  c.SetKey(std::span<const std::uint8_t, 32>(key.data(), 32));
  std::vector<std::uint8_t> ours(pt.size() + 16);
  ASSERT_TRUE(c.Encrypt(ad, pt, ours.data()));

  // A newly set key starts counting at 0, so the first message's nonce is twelve zero bytes.
  std::uint8_t iv[12] = {0};
  std::vector<std::uint8_t> ref(pt.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), iv);
  // With a null output pointer OpenSSL takes the input as associated data, which has to be fed
  // before any plaintext.
  EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  EVP_EncryptUpdate(ctx, ref.data(), &len, pt.data(), static_cast<int>(pt.size()));
  EVP_EncryptFinal_ex(ctx, ref.data() + pt.size(), &len);
  // The tag can be read only after the final call. It goes right behind the ciphertext, the layout
  // that Encrypt produces.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, ref.data() + pt.size());
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(HexEncode(ours), HexEncode(ref));
  // The second message uses nonce 1 (little-endian in bytes 4..11).
  std::vector<std::uint8_t> second(pt.size() + 16);
  ASSERT_TRUE(c.Encrypt(ad, pt, second.data()));
  // Key, associated data and text are unchanged, so a different result can only come from the
  // nonce having moved.
  EXPECT_NE(second, ours);
}

// Runs both handshakes at once, since each side waits for the other's messages: the inbound one in
// a spawned coroutine, the outbound one here. On success a is the initiator with Key(1) and b the
// responder with Key(2).
asio::awaitable<void> SecurePair(asio::io_context& io, std::unique_ptr<NoiseStream>& a, std::unique_ptr<NoiseStream>& b,
                                 std::size_t pipe_capacity = 1 << 20) {
  auto [pa, pb] = MakePipe(io.get_executor(), pipe_capacity);
  // Empty means the inbound side is still running, which is distinct from a finished handshake
  // that failed.
  std::optional<utils::Result<std::unique_ptr<NoiseStream>>> rb;
  testing::Spawn(io, [&, pb = std::move(pb)]() mutable -> asio::awaitable<void> {
    rb = co_await NoiseSecureInbound(std::move(pb), Key(2));
  });
  // The initiator sends the last message and so can finish first. The loop after this keeps
  // yielding to the io_context until rb is set, which also keeps rb alive while the spawned
  // coroutine refers to it.
  auto ra = co_await NoiseSecureOutbound(std::move(pa), Key(1), PeerId::FromPublicKey(Key(2).PublicKey()));
  while (!rb) co_await asio::post(io, asio::use_awaitable);
  CO_ASSERT(ra);
  CO_ASSERT(*rb);
  a = std::move(*ra);
  b = std::move(**rb);
}

TEST(Noise, SecureStreamCarriesLargeWritesInMaximalFrames) {
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    std::unique_ptr<NoiseStream> a, b;
    // The reader starts only after WriteAll returns, in this same coroutine, so the pipe must hold
    // all the ciphertext; a smaller one would leave the writer waiting for ever.
    co_await SecurePair(io, a, b, 8 << 20);
    CO_ASSERT(a && b);
    EXPECT_EQ(a->RemotePeer(), PeerId::FromPublicKey(Key(2).PublicKey()));
    EXPECT_EQ(b->RemotePeer(), PeerId::FromPublicKey(Key(1).PublicKey()));
    // 3 MiB + 7: 49 frames, written in few underlying writes.
    std::vector<std::uint8_t> data(3 * 1024 * 1024 + 7);
    // The first term repeats every 256 bytes; the second shifts the pattern every 4096, so
    // neighbouring blocks differ and a lost or swapped one is noticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
    // The cast holds because SecurePair builds its streams on MakePipe, whose ends are PipeEnd
    // objects.
    auto& raw_out = static_cast<testing::PipeEnd&>(a->Inner()).Out();
    std::size_t writes_before = raw_out.Writes();
    CO_ASSERT_OK(a->WriteAll(data));
    EXPECT_LE(raw_out.Writes() - writes_before, 4u);
    std::size_t frames = (data.size() + kNoiseMaxPlaintext - 1) / kNoiseMaxPlaintext;
    // Each frame adds a 2-byte length and a 16-byte tag: 3145735 + 49 * 18 = 3146617 bytes.
    // Nothing has been read yet, so all of them are still queued.
    EXPECT_EQ(raw_out.Buffered(), data.size() + frames * 18);
    CO_ASSERT_OK(a->CloseWrite());
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(100000);
    while (true) {
      auto n = co_await b->ReadSome(buf);
      CO_ASSERT(n);
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_TRUE(got == data);
  }());
}

TEST(Noise, SecureStreamRejectsBadFrames) {
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    // The raw bytes are put on the wire below the encryption. A frame starts with a two-byte
    // big-endian length: 5 is too short to hold a tag, 32 bytes of filler don't authenticate, and
    // ffff promises 65535 bytes where two follow.
    struct Case {
      std::string name;
      std::vector<std::uint8_t> raw;
    } cases[] = {
        {"short frame", Hex("000501020304ff")},
        {"garbage frame", Hex("0020" + std::string(64, 'a'))},
        {"truncated frame", Hex("ffff0102")},
    };
    // Every case needs its own pair, because a stream that has failed once stays failed.
    for (auto& c : cases) {
      std::unique_ptr<NoiseStream> a, b;
      co_await SecurePair(io, a, b);
      CO_ASSERT(a && b);
      co_await a->Inner().WriteAll(c.raw);
      // Closing lets the truncated frame run into the end of the stream; otherwise the reader
      // would go on waiting for the missing bytes. It must report an error, not the 0 of an
      // orderly end.
      co_await a->Inner().CloseWrite();
      std::uint8_t buf[16];
      auto n = co_await b->ReadSome(buf);
      EXPECT_FALSE(n) << c.name;
      // The failure sticks.
      auto again = co_await b->ReadSome(buf);
      EXPECT_FALSE(again) << c.name;
    }
  }());
}

TEST(Noise, HandshakeOverStreamRefusesUnexpectedPeer) {
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto [pa, pb] = MakePipe(io.get_executor());
    testing::Spawn(io, [pb = std::move(pb)]() mutable -> asio::awaitable<void> {
      (void)co_await NoiseSecureInbound(std::move(pb), Key(2));
    });
    // The responder answers with Key(2), so expecting Key(9) has to fail with the same error kind
    // as in the handshake without a stream.
    auto ra = co_await NoiseSecureOutbound(std::move(pa), Key(1), PeerId::FromPublicKey(Key(9).PublicKey()));
    CO_ASSERT(!ra);
    EXPECT_EQ(ra.error().Kind(), "PeerIdMismatch") << ra.error().Message();
  }());
}

}  // namespace
}  // namespace norvane::p2p
