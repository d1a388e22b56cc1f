#pragma once
// Session key exchange. The controller opens with a 34-byte init frame
// (0x7E 0x01, its ephemeral X25519 public key); the host answers with a 34-byte accept
// frame (0x7E 0x02, its own ephemeral public key). Both compute the X25519 shared secret
// and derive with HKDF-SHA256:
//   prk        = HKDF-Extract(salt = "mola-tun-s4s9-w8-grit:" | controller pub | host pub, shared)
//   c2h key    = HKDF-Expand(prk, "mola-tun-s4s9-w8-a3n", 32)        controller seals, host opens
//   h2c key    = HKDF-Expand(prk, "mola-tun-s4s9-w8-n3a", 32)        host seals, controller opens
//   transcript = HKDF-Expand(prk, "mola-tun-s4s9-w8-ledgerbook", 32)
// The exchange is not authenticated by itself: signatures, PIN bindings and media lanes
// are bound to the transcript, which is equal on both ends only when both saw the same
// two public keys. An all-zero transcript counts as absent everywhere.

#include <array>
#include <string>

#include "zivara/e2ee/bytes.hpp"
#include "zivara/e2ee/half_cipher.hpp"
#include "zivara/e2ee/pkey.hpp"

namespace wevi_zivara::e2ee {

using HandshakeFrame = std::array<std::uint8_t, 34>;

struct DirectionalKeys {
  Key32 c2h;
  Key32 h2c;
  Transcript transcript{};
};

// Errors: "E2EE key reflection detected (client_pub == host_pub)" when the two public
// keys are equal, "HKDF fill failed".
Result<DirectionalKeys> derive_directional_keys(ByteView shared_secret, KeyView client_pub, KeyView host_pub);

struct ControllerHandshakeResult {
  WrpE2eeHalfCipher send;  // c2h, sequence 0
  WrpE2eeHalfCipher recv;  // h2c, sequence 0
  Transcript transcript{};
};

struct HostAcceptResult {
  WrpE2eeHalfCipher recv;  // c2h, sequence 0
  WrpE2eeHalfCipher send;  // h2c, sequence 0
  HandshakeFrame accept_frame{};
  Transcript transcript{};
};

// The controller between its init frame and the host's accept frame. The ephemeral
// private key is used once by finish() and then freed; it is never stored elsewhere.
class E2eeClientHandshake {
 public:
  // Errors: "X25519 key generation failed".
  static Result<E2eeClientHandshake> start();

  const HandshakeFrame& init_frame() const noexcept { return init_frame_; }
  const PublicKey& public_key() const noexcept { return key_.public_key; }

  // Consumes the state. Errors: "invalid E2EE host handshake response" (not 34 bytes or
  // not 0x7E 0x02), "X25519 key agreement failed (invalid peer public key)", and those of
  // derive_directional_keys and from_raw_key.
  Result<ControllerHandshakeResult> finish(ByteView accept_frame) &&;

 private:
  explicit E2eeClientHandshake(X25519KeyPair key);
  X25519KeyPair key_;
  HandshakeFrame init_frame_{};
};

// The host's ephemeral key pair, made before the controller's init frame comes (while the
// controller makes its own), so that only the agreement is left to do then. Used once by
// accept_client_e2ee_init and then freed; it is never stored elsewhere.
class HostKeyShare {
 public:
  // Errors: "X25519 host key generation failed".
  static Result<HostKeyShare> generate();

  const PublicKey& public_key() const noexcept { return key_.public_key; }

 private:
  friend Result<HostAcceptResult> accept_client_e2ee_init(ByteView init_frame, HostKeyShare share);
  explicit HostKeyShare(X25519KeyPair key) : key_(std::move(key)) {}
  X25519KeyPair key_;
};

// Host side, with a share made now or ahead. Errors: "invalid E2EE client init frame" (not
// 34 bytes or not 0x7E 0x01), those of HostKeyShare::generate, "X25519 host key agreement
// failed", and those of derive_directional_keys and from_raw_key.
Result<HostAcceptResult> accept_client_e2ee_init(ByteView init_frame);
Result<HostAcceptResult> accept_client_e2ee_init(ByteView init_frame, HostKeyShare share);

// The 6-character short authentication string shown with a manual approval: the first
// three transcript bytes as upper-case hex, e.g. 0A 1B 2C gives "0A1B2C".
std::string transcript_sas_code(TranscriptView transcript);

}  // namespace wevi_zivara::e2ee
