// Interoperability with an independent implementation of the same protocol, written in
// Python over python3-cryptography (OpenSSL through another binding, its own HKDF, record
// layout and signing messages): both directions of a session, signatures, sealed texts,
// channel bindings and media lanes.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "test_bytes.hpp"
#include "zivara/e2ee/channel_binding.hpp"
#include "zivara/e2ee/handshake.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/e2ee/media_lane.hpp"
#include "zivara/e2ee/secret_at_rest.hpp"

using namespace wevi_zivara::e2ee;
using wevi_test::hex;
using wevi_test::unhex;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

bool peer_available() {
  return ::access(kPython, X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' 2>/dev/null") == 0;
}

// The peer script as a child with its standard input and output on pipes.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv{const_cast<char*>(kPython), const_cast<char*>(WEVI_E2EE_PEER_SCRIPT)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kPython, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Peer() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }
  std::string line() {
    std::string out;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) out.push_back(static_cast<char>(c));
    return out;
  }
  std::vector<std::string> words() {
    std::istringstream in(line());
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_available()) GTEST_SKIP() << "python3-cryptography is not installed";
  }
};

}  // namespace

TEST_F(PeerTest, OurControllerWithTheirHost) {
  Peer peer({"host"});
  auto controller = E2eeClientHandshake::start();
  ASSERT_TRUE(controller);
  peer.send(hex(controller->init_frame()));
  const Bytes accept = unhex(peer.line());
  const std::string their_transcript = peer.line();
  auto session = std::move(*controller).finish(accept);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(hex(session->transcript), their_transcript);
  for (std::string_view text : {"{\"req_id\":1}", "", "a longer packet body \x01\x02"}) {
    auto record = session->send.seal(text.empty() ? 2 : 1, wevi_zivara::vault::as_bytes(text));
    ASSERT_TRUE(record);
    peer.send(hex(*record));
    auto reply = session->recv.open(unhex(peer.line()));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->kind, text.empty() ? 2 : 1);
    EXPECT_EQ(std::string(reply->plaintext.begin(), reply->plaintext.end()), std::string(text.rbegin(), text.rend()));
  }
  peer.send("");
}

TEST_F(PeerTest, TheirControllerWithOurHost) {
  Peer peer({"controller"});
  auto host = accept_client_e2ee_init(unhex(peer.line()));
  ASSERT_TRUE(host) << host.error();
  peer.send(hex(host->accept_frame));
  EXPECT_EQ(peer.line(), hex(host->transcript));
  auto hello = host->recv.open(unhex(peer.line()));
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(std::string(hello->plaintext.begin(), hello->plaintext.end()), "hello host");
  peer.send(hex(*host->send.seal(2, wevi_zivara::vault::as_bytes("welcome"))));
  EXPECT_EQ(peer.words(), (std::vector<std::string>{"2", hex(wevi_zivara::vault::as_bytes("welcome"))}));
}

TEST_F(PeerTest, SignaturesCrossBothWays) {
  const Transcript t = wevi_test::transcript_of(11);
  auto host_keys = Ed25519Keypair::generate();
  const HostIdentityKeypair host(*host_keys);
  Peer verify({"verify-host", host.public_key_hex(), hex(t), *host.sign_transcript(t)});
  EXPECT_EQ(verify.line(), "ok");
  Transcript other = t;
  other[5] ^= 1;
  Peer refuse({"verify-host", host.public_key_hex(), hex(other), *host.sign_transcript(t)});
  EXPECT_EQ(refuse.line(), "bad");

  const std::string seed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
  Peer sign({"sign-controller", seed, hex(t), hex(wevi_zivara::vault::as_bytes(" desk-1 "))});
  auto words = sign.words();
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], Ed25519Keypair::from_seed(wevi_test::unhex_array<32>(seed))->public_key_hex());
  EXPECT_TRUE(verify_controller_transcript_signature(words[0], t, "desk-1", words[1]));
  EXPECT_FALSE(verify_controller_transcript_signature(words[0], t, "desk-2", words[1]));
}

TEST_F(PeerTest, SealedTextsOpenOnTheOtherSide) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5A);
  const std::string secret = "pin: 12-34 \u00E9";
  Peer open_theirs({"vault-open", hex(key), *seal_secret_at_rest(key, secret)});
  EXPECT_EQ(open_theirs.line(), hex(wevi_zivara::vault::as_bytes(secret)));
  Peer seal_theirs({"vault-seal", hex(key), hex(wevi_zivara::vault::as_bytes(secret))});
  auto opened = open_secret_at_rest(key, seal_theirs.line());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, secret);
}

TEST_F(PeerTest, BindingsAndLanesAgree) {
  const Transcript t = wevi_test::transcript_of(12);
  for (std::string_view secret : {"123456", " ab-12 ", "K7Q2 M9XP", "\u00A0x\u3000y-z"}) {
    Peer binding({"binding", hex(t), hex(wevi_zivara::vault::as_bytes(secret))});
    EXPECT_EQ(binding.line(), compute_pin_channel_binding(t, secret)) << secret;
  }
  for (std::uint8_t lane : {0, 1, 9, 15}) {
    auto material = derive_media_lane_ciphers(t, lane);
    ASSERT_TRUE(material);
    auto record = material->host_lane_cipher.seal(2, wevi_zivara::vault::as_bytes("video"));
    Peer peer({"lane", hex(t), std::to_string(lane), hex(*record)});
    EXPECT_EQ(peer.words(),
              (std::vector<std::string>{hex(material->controller_binding_frame), hex(material->host_binding_frame), "2",
                                        hex(wevi_zivara::vault::as_bytes("video"))}))
        << int(lane);
  }
}
