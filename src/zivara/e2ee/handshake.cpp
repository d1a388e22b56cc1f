/*
 * Turns an exchange of two 34-byte frames into a pair of half ciphers and a transcript. The
 * controller calls start(), sends init_frame() and hands the host's reply to finish(); the host
 * does its whole part in accept_client_e2ee_init. Both ends go through derive_directional_keys
 * with the controller's key first, so they arrive at the same three values and differ only in
 * which cipher they send with. Each key pair is moved in and serves a single agreement.
 */
#include "zivara/e2ee/handshake.hpp"

#include <cctype>
#include <cstring>

#include "zivara/e2ee/kdf.hpp"
#include "zivara/vault/text.hpp"

namespace wevi_zivara::e2ee {

namespace {

constexpr std::string_view kSaltLabel = "mola-tun-s4s9-w8-grit:";
constexpr std::string_view kC2hInfo = "mola-tun-s4s9-w8-a3n";
constexpr std::string_view kH2cInfo = "mola-tun-s4s9-w8-n3a";
constexpr std::string_view kTranscriptInfo = "mola-tun-s4s9-w8-ledgerbook";

constexpr std::uint8_t kFrameMarker = 0x7E;
constexpr std::uint8_t kInitType = 0x01;
constexpr std::uint8_t kAcceptType = 0x02;

HandshakeFrame make_frame(std::uint8_t type, const PublicKey& pub) {
  HandshakeFrame frame{};
  frame[0] = kFrameMarker;
  frame[1] = type;
  std::memcpy(frame.data() + 2, pub.data(), pub.size());
  return frame;
}

// The size is compared first, so a shorter view is never indexed. Once this returns true, callers
// may take the 32 key bytes at offset 2.
bool is_frame(ByteView bytes, std::uint8_t type) {
  return bytes.size() == 34 && bytes[0] == kFrameMarker && bytes[1] == type;
}

}  // namespace

Result<DirectionalKeys> derive_directional_keys(ByteView shared_secret, KeyView client_pub, KeyView host_pub) {
  // Equal keys mean the peer has returned our own public key, so nothing is derived from them.
  if (std::memcmp(client_pub.data(), host_pub.data(), 32) == 0) {
    return std::unexpected(std::string("E2EE key reflection detected (client_pub == host_pub)"));
  }
  // The label takes 22 bytes, so the salt has 86: the client key starts at 22 and the host key at
  // 54. The order follows the role, not who is calling; swapping it on one end would change all
  // three outputs there.
  std::array<std::uint8_t, kSaltLabel.size() + 64> salt{};
  std::memcpy(salt.data(), kSaltLabel.data(), kSaltLabel.size());
  std::memcpy(salt.data() + kSaltLabel.size(), client_pub.data(), 32);
  std::memcpy(salt.data() + kSaltLabel.size() + 32, host_pub.data(), 32);

  std::optional<Key32> prk = hkdf_extract(salt, shared_secret);
  DirectionalKeys keys;
  // The chain stops at the first failure and tests prk before using it. Partly filled keys stay in
  // this local and are never returned.
  if (!prk || !hkdf_expand(prk->span(), vault::as_bytes(kC2hInfo), keys.c2h.mutable_span()) ||
      !hkdf_expand(prk->span(), vault::as_bytes(kH2cInfo), keys.h2c.mutable_span()) ||
      !hkdf_expand(prk->span(), vault::as_bytes(kTranscriptInfo), keys.transcript)) {
    return std::unexpected(std::string("HKDF fill failed"));
  }
  return keys;
}

// key_ is declared before init_frame_ and so is initialized first. The frame must read
// key_.public_key, because the parameter has been moved from by then.
E2eeClientHandshake::E2eeClientHandshake(X25519KeyPair key)
    : key_(std::move(key)), init_frame_(make_frame(kInitType, key_.public_key)) {}

Result<E2eeClientHandshake> E2eeClientHandshake::start() {
  auto key = x25519_generate();
  if (!key) return std::unexpected(std::string("X25519 key generation failed"));
  return E2eeClientHandshake(std::move(*key));
}

Result<ControllerHandshakeResult> E2eeClientHandshake::finish(ByteView accept_frame) && {
  // The key pair moves to a local and the member is reset before the frame is looked at, so every
  // return path uses it up. After a rejected accept frame the controller has to begin again with
  // start().
  const X25519KeyPair key = std::move(key_);
  key_ = {};
  if (!is_frame(accept_frame, kAcceptType)) {
    return std::unexpected(std::string("invalid E2EE host handshake response"));
  }
  const KeyView host_pub(accept_frame.data() + 2, 32);
  std::optional<Key32> shared = x25519_agree(key.private_key, host_pub);
  if (!shared) return std::unexpected(std::string("X25519 key agreement failed (invalid peer public key)"));
  auto keys = derive_directional_keys(shared->span(), key.public_key, host_pub);
  if (!keys) return std::unexpected(keys.error());
  // Sending uses c2h here while the host receives with c2h. The assignment must stay mirrored, or
  // neither end could open what the other seals.
  auto send = WrpE2eeHalfCipher::from_raw_key(keys->c2h.span());
  if (!send) return std::unexpected(send.error());
  auto recv = WrpE2eeHalfCipher::from_raw_key(keys->h2c.span());
  if (!recv) return std::unexpected(recv.error());
  return ControllerHandshakeResult{std::move(*send), std::move(*recv), keys->transcript};
}

Result<HostKeyShare> HostKeyShare::generate() {
  auto key = x25519_generate();
  if (!key) return std::unexpected(std::string("X25519 host key generation failed"));
  return HostKeyShare(std::move(*key));
}

Result<HostAcceptResult> accept_client_e2ee_init(ByteView init_frame) {
  // Checking before generate() spares a malformed frame the cost of a key pair. The overload
  // checks again because it can also be called directly with a share made ahead.
  if (!is_frame(init_frame, kInitType)) return std::unexpected(std::string("invalid E2EE client init frame"));
  auto share = HostKeyShare::generate();
  if (!share) return std::unexpected(share.error());
  return accept_client_e2ee_init(init_frame, std::move(*share));
}

Result<HostAcceptResult> accept_client_e2ee_init(ByteView init_frame, HostKeyShare share) {
  const X25519KeyPair key = std::move(share.key_);
  share.key_ = {};
  if (!is_frame(init_frame, kInitType)) return std::unexpected(std::string("invalid E2EE client init frame"));
  const KeyView client_pub(init_frame.data() + 2, 32);
  // Refers to the local pair, since share.key_ has already been reset.
  const PublicKey& host_pub = key.public_key;
  std::optional<Key32> shared = x25519_agree(key.private_key, client_pub);
  if (!shared) return std::unexpected(std::string("X25519 host key agreement failed"));
  auto keys = derive_directional_keys(shared->span(), client_pub, host_pub);
  if (!keys) return std::unexpected(keys.error());
  auto recv = WrpE2eeHalfCipher::from_raw_key(keys->c2h.span());
  if (!recv) return std::unexpected(recv.error());
  auto send = WrpE2eeHalfCipher::from_raw_key(keys->h2c.span());
  if (!send) return std::unexpected(send.error());
  return HostAcceptResult{std::move(*recv), std::move(*send), make_frame(kAcceptType, host_pub), keys->transcript};
}

std::string transcript_sas_code(TranscriptView transcript) {
  std::string out = vault::hex_encode(transcript.first<3>());
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace wevi_zivara::e2ee
