/*
 * Checks the two-frame X25519 key exchange that yields a transcript and one key for each
 * direction. The controller starts and sends its init frame, the host answers with an accept frame
 * and its own result, and the controller finishes with that frame. Most host cases run through a
 * table of two accept ways, since both must give the same results and the same error texts. The
 * remaining tests feed in malformed frames, reflected keys and small-order keys, then examine the
 * key derivation and the short code people can compare.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "test_bytes.hpp"
#include "zivara/e2ee/handshake.hpp"

using namespace wevi_zivara::e2ee;
using wevi_test::hex;
using wevi_test::unhex;

namespace {

// X25519 public keys of small order: each gives an all-zero shared secret.
const char* const kSmallOrderKeys[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

// Builds the marker, the type and the key, with type 1 for an init frame and 2 for an accept
// frame. A 32-byte key gives a well-formed frame of 34 bytes, which the shape test then damages in
// one place at a time.
Bytes frame(std::uint8_t type, std::string_view key_hex) {
  Bytes f{0x7E, type};
  auto key = unhex(key_hex);
  f.insert(f.end(), key.begin(), key.end());
  return f;
}

// The host's two ways: its key share made during the accept, or ahead of the init frame.
struct HostAccept {
  // The name goes into the failure messages, since both ways run through the same checks.
  const char* name;
  std::function<Result<HostAcceptResult>(ByteView)> accept;
};
const HostAccept kHostAccepts[] = {
    {"share made now", [](ByteView init) { return accept_client_e2ee_init(init); }},
    {"share made ahead",
     [](ByteView init) -> Result<HostAcceptResult> {
       // A new share is made on every call because the accept takes it by move and uses it up.
       auto share = HostKeyShare::generate();
       if (!share) return std::unexpected(share.error());
       return accept_client_e2ee_init(init, std::move(*share));
     }},
};

}  // namespace

TEST(Handshake, BothEndsGetTheSameTranscriptAndCrossedKeys) {
  for (const HostAccept& way : kHostAccepts) {
    SCOPED_TRACE(way.name);
    auto controller = E2eeClientHandshake::start();
    ASSERT_TRUE(controller) << controller.error();
    const HandshakeFrame init = controller->init_frame();
    EXPECT_EQ(init[0], 0x7E);
    EXPECT_EQ(init[1], 0x01);
    EXPECT_EQ(hex(ByteView(init).subspan(2)), hex(controller->public_key()));

    auto host = way.accept(init);
    ASSERT_TRUE(host) << host.error();
    EXPECT_EQ(host->accept_frame[0], 0x7E);
    EXPECT_EQ(host->accept_frame[1], 0x02);
    // Finishing consumes the controller, hence the move. The init frame and the public key were
    // read before this.
    auto done = std::move(*controller).finish(host->accept_frame);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->transcript, host->transcript);
    EXPECT_FALSE(wevi_zivara::vault::is_all_zero(done->transcript));

    // Controller send -> host receive, host send -> controller receive; not the other way.
    for (std::uint8_t kind : {kRecordKindJson, kRecordKindPacket}) {
      auto up = done->send.seal(kind, wevi_zivara::vault::as_bytes("{\"method\":\"ping\"}"));
      ASSERT_TRUE(up);
      auto got = host->recv.open(*up);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->kind, kind);
      auto down = host->send.seal(kind, wevi_zivara::vault::as_bytes("pong"));
      ASSERT_TRUE(down);
      auto back = done->recv.open(*down);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(std::string(back->plaintext.begin(), back->plaintext.end()), "pong");
    }
    // By now the host has sealed two records and opened two, so both of its counters stand at 2.
    // The sequence number therefore fits, and the refusal can only come from the differing keys.
    auto wrong_way = host->send.seal(1, wevi_zivara::vault::as_bytes("x"));
    ASSERT_TRUE(wrong_way);
    auto refused = host->recv.open(*wrong_way);  // h2c record opened with the c2h key
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "E2EE authentication tag mismatch (tampered relay packet)");
  }
}

TEST(Handshake, FramesOfTheWrongShapeAreRefused) {
  // A real public key is used so that the shape of the frame is the only thing wrong with it.
  const std::string key = hex(E2eeClientHandshake::start()->public_key());
  struct Case {
    Bytes bytes;
    bool as_init;
  };
  Bytes short_init = frame(0x01, key);
  short_init.pop_back();
  Bytes long_init = frame(0x01, key);
  long_init.push_back(0);
  Bytes bad_marker = frame(0x01, key);
  bad_marker[0] = 0x7F;
  // The init side sees a frame one byte short, one byte long, with the accept type, with a wrong
  // marker, and empty. The finish side sees a well-formed init frame, whose type is wrong there,
  // and the two bad lengths.
  const Case cases[] = {
      {short_init, true}, {long_init, true},         {frame(0x02, key), true}, {bad_marker, true},
      {{}, true},         {frame(0x01, key), false}, {short_init, false},      {long_init, false},
  };
  for (const Case& c : cases) {
    if (c.as_init) {
      for (const HostAccept& way : kHostAccepts) {
        auto r = way.accept(c.bytes);
        ASSERT_FALSE(r) << way.name;
        EXPECT_EQ(r.error(), "invalid E2EE client init frame") << way.name;
      }
    } else {
      // Each case needs its own handshake, because finishing uses it up.
      auto r = std::move(*E2eeClientHandshake::start()).finish(c.bytes);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "invalid E2EE host handshake response");
    }
  }
}

TEST(Handshake, ReflectedKeyIsRefused) {
  auto controller = E2eeClientHandshake::start();
  ASSERT_TRUE(controller);
  // The controller's own init frame becomes a well-formed accept frame by changing the type byte,
  // so the shape check passes and only the equal keys can stop it.
  HandshakeFrame reflected = controller->init_frame();
  reflected[1] = 0x02;
  auto r = std::move(*controller).finish(reflected);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "E2EE key reflection detected (client_pub == host_pub)");

  const PublicKey same{};
  // The derivation refuses equal keys by itself, so the rule also holds for a caller that reaches
  // it directly.
  auto direct = derive_directional_keys(Bytes(32, 9), same, same);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "E2EE key reflection detected (client_pub == host_pub)");
}

// A share made ahead is the one the accept frame announces, each share is new, and an init
// frame that reflects the share's own key is refused.
TEST(Handshake, ShareMadeAheadIsTheAnnouncedKey) {
  auto a = HostKeyShare::generate();
  auto b = HostKeyShare::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(hex(a->public_key()), hex(b->public_key()));
  // Copied before the share is moved into the accept, because the share must not be read
  // afterwards.
  const PublicKey announced = a->public_key();
  auto controller = E2eeClientHandshake::start();
  ASSERT_TRUE(controller);
  auto host = accept_client_e2ee_init(controller->init_frame(), std::move(*a));
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(hex(ByteView(host->accept_frame).subspan(2)), hex(announced));

  // The init frame carries the host's own key from b, which is possible only because that key
  // exists before the frame arrives.
  HandshakeFrame reflected{0x7E, 0x01};
  std::copy(b->public_key().begin(), b->public_key().end(), reflected.begin() + 2);
  auto refused = accept_client_e2ee_init(reflected, std::move(*b));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "E2EE key reflection detected (client_pub == host_pub)");
}

// The frames have the right shape, so they get as far as the key agreement, which must fail on the
// all-zero secret. Each side reports this with its own text.
TEST(Handshake, SmallOrderKeysFailOnEitherSide) {
  for (const char* key : kSmallOrderKeys) {
    for (const HostAccept& way : kHostAccepts) {
      auto host = way.accept(frame(0x01, key));
      ASSERT_FALSE(host) << key << " " << way.name;
      EXPECT_EQ(host.error(), "X25519 host key agreement failed") << way.name;
    }
    auto controller = std::move(*E2eeClientHandshake::start()).finish(frame(0x02, key));
    ASSERT_FALSE(controller) << key;
    EXPECT_EQ(controller.error(), "X25519 key agreement failed (invalid peer public key)");
  }
}

TEST(Handshake, DerivationDependsOnEveryInput) {
  PublicKey a{};
  PublicKey b{};
  a[0] = 1;
  b[0] = 2;
  const Bytes shared(32, 5);
  auto base = derive_directional_keys(shared, a, b);
  // Same secret and same two keys with the roles exchanged: the transcript must change, so the
  // derivation depends on which key is the client's.
  auto swapped = derive_directional_keys(shared, b, a);
  auto other_secret = derive_directional_keys(Bytes(32, 6), a, b);
  ASSERT_TRUE(base && swapped && other_secret);
  // The two direction keys and the transcript come from one derivation but must differ. Equal
  // direction keys would let a record be played back to its sender.
  EXPECT_NE(hex(base->c2h.span()), hex(base->h2c.span()));
  EXPECT_NE(hex(base->c2h.span()), hex(base->transcript));
  EXPECT_NE(base->transcript, swapped->transcript);
  EXPECT_NE(base->transcript, other_secret->transcript);
}

TEST(Handshake, ShortAuthenticationString) {
  Transcript t{};
  // Only the first three bytes are shown, each as two upper-case hex digits. 0x0A keeps its
  // leading zero, and the 0xFF in the fourth byte must not appear.
  t[0] = 0x0A, t[1] = 0x1B, t[2] = 0x2C, t[3] = 0xFF;
  EXPECT_EQ(transcript_sas_code(t), "0A1B2C");
  t[0] = 0xFF, t[1] = 0x00, t[2] = 0x7A;
  EXPECT_EQ(transcript_sas_code(t), "FF007A");
}
