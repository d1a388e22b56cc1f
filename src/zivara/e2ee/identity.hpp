#pragma once
// Long-lived Ed25519 identities of hosts and controllers, their transcript signatures and
// the short fingerprint by which users and messages refer to a public key.
//
// Signed messages:
//   host:       "mola-w8-hostsig:" (16 bytes) | transcript (32)
//   controller: "mola-w8-clientsig:" (18 bytes) | transcript (32) | ":" | client id (trimmed)
// Because each signature covers the session transcript, it is worthless in any other session.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "zivara/e2ee/bytes.hpp"
#include "zivara/e2ee/pkey.hpp"
#include "zivara/vault/migrate_lock.hpp"

namespace wevi_zivara::e2ee {

inline constexpr std::string_view kHostSignContext = "mola-w8-hostsig:";
inline constexpr std::string_view kControllerSignContext = "mola-w8-clientsig:";

// An Ed25519 key pair made from a 32-byte seed. Copies share the expanded key, which is never
// changed after it is made and is wiped when the last copy is destroyed.
class Ed25519Keypair {
 public:
  static Result<Ed25519Keypair> from_seed(KeyView seed);
  static Result<Ed25519Keypair> generate();

  const PublicKey& public_key() const noexcept { return signer_.public_key(); }
  std::string public_key_hex() const;

  // Deterministic signature (RFC 8032) as 128 lower-case hex digits.
  Result<std::string> sign_hex(ByteView message) const;

 private:
  explicit Ed25519Keypair(Ed25519Signer signer) : signer_(std::move(signer)) {}
  Ed25519Signer signer_;
};

// The host identity, one per data directory in "host_ed25519.key" (legacy
// "device-ed25519.key" read only, when the current file does not exist).
class HostIdentityKeypair {
 public:
  // Reads the key file (32 raw bytes, or hex of either case with surrounding white space).
  // Only when it does not exist is a key created: from a 32-byte legacy file, else random,
  // under the migration lock, written 0600 and never over a file another process created
  // meanwhile. A key file that exists but cannot be read or holds no accepted form is an
  // error and is left untouched: a passing failure must never change the identity.
  // Errors: "unable to create host key directory: ", "unable to read host_ed25519.key: ",
  // "unable to read device-ed25519.key: ", "host_ed25519.key holds no valid key; refusing
  // to replace it", "unable to create host_ed25519.key: ", "unable to write
  // host_ed25519.key: ", "unable to finalize host_ed25519.key: ", each followed by the
  // system error text where there is one.
  static Result<HostIdentityKeypair> load_or_generate(const std::filesystem::path& data_dir,
                                                      const vault::MigrateLockOptions& lock = {});

  explicit HostIdentityKeypair(Ed25519Keypair keys) : keys_(std::move(keys)) {}

  const Ed25519Keypair& keys() const noexcept { return keys_; }
  std::string public_key_hex() const { return keys_.public_key_hex(); }
  Result<std::string> sign_transcript(TranscriptView transcript) const;

 private:
  Ed25519Keypair keys_;
};

// The controller identity, one per data directory in "controller_ed25519.key"; the same
// rules as the host identity, without a legacy file and with "controller" in the texts.
class ControllerIdentityKeypair {
 public:
  static Result<ControllerIdentityKeypair> load_or_generate(const std::filesystem::path& data_dir,
                                                            const vault::MigrateLockOptions& lock = {});
  // A key pair from 32 fresh random bytes, kept only in memory.
  static Result<ControllerIdentityKeypair> generate_ephemeral();

  explicit ControllerIdentityKeypair(Ed25519Keypair keys) : keys_(std::move(keys)) {}

  const Ed25519Keypair& keys() const noexcept { return keys_; }
  std::string public_key_hex() const { return keys_.public_key_hex(); }
  // `client_id` is trimmed of surrounding white space before signing.
  Result<std::string> sign_transcript(TranscriptView transcript, std::string_view client_id) const;

 private:
  Ed25519Keypair keys_;
};

// False for an all-zero transcript, for key or signature text that is not hex of 32 and 64
// bytes (after trimming), for a key that is not a valid point or is of small order, and
// for a bad signature.
bool verify_host_transcript_signature(std::string_view host_pub_hex, TranscriptView transcript,
                                      std::string_view signature_hex);

// Also false when the trimmed client id is empty or longer than 256 bytes.
bool verify_controller_transcript_signature(std::string_view controller_pub_hex, TranscriptView transcript,
                                            std::string_view client_id, std::string_view signature_hex);

// True when the text is hex of 32 bytes (after trimming) that decode to a point not of
// small order: the keys a host or controller identity may have.
bool is_usable_identity_key_hex(std::string_view pub_hex);

// First 6 bytes of SHA-256 of the key as "XXXX-XXXX-XXXX" (upper-case hex), or
// "INVALID-KEY" when the text is not hex of exactly 32 bytes.
std::string ed25519_pubkey_fingerprint(std::string_view pub_hex);

// The process-wide controller identity. Until init_global_controller_identity runs, the
// first caller of active_controller_identity creates an ephemeral one that stays in force.
// Readers get copies, so a key pair in use by a connection is unaffected by a later
// replacement. Both fail only when no key pair at all can be made (broken random source).
//
// Loads (or creates) the data directory's controller key and puts it in force; when that
// fails an ephemeral key pair is used instead. Returns the key pair now in force.
Result<ControllerIdentityKeypair> init_global_controller_identity(const std::filesystem::path& data_dir);
Result<ControllerIdentityKeypair> active_controller_identity();

}  // namespace wevi_zivara::e2ee
