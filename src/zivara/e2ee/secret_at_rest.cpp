/*
 * Seals a secret text into one line of printable characters under a 32-byte key, opens it again,
 * and supplies the key file and the whole-file write that go with it. A caller gets the key from
 * load_or_create_local_vault_key, hands it to the seal or open function and stores the text
 * itself, for instance through write_atomic_private_text. Sealing and opening share no state, but
 * they must agree on the prefix, the associated data and the place of the tag behind the
 * ciphertext.
 */
#include "zivara/e2ee/secret_at_rest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <sodium.h>

#include "proto/cloud_util/sodium.hpp"
#include "zivara/e2ee/aead.hpp"
#include "zivara/vault/key_file.hpp"
#include "zivara/vault/master_key.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/vault/text.hpp"

namespace wevi_zivara::e2ee {

namespace fs = std::filesystem;

namespace {

// Authenticated with each text but not stored in it, so changing this string makes texts sealed
// earlier fail to open.
constexpr std::string_view kVaultAad = "mola-key-crypt-w8";

std::string fail(std::string_view text) { return std::string(text); }

}  // namespace

Result<Key32> load_or_create_local_vault_key(const fs::path& data_dir, const vault::MigrateLockOptions& lock) {
  (void)vault::create_private_dirs(data_dir);
  const fs::path key_path = data_dir / vault::kVaultKeyFileName;
  vault::KeyFileRead read = vault::read_key_file(key_path, true);
  if (read.status == vault::KeyFileStatus::found) return std::move(read.key);
  // Only a missing file leads on to creation. Replacing a key file that exists but can't be read
  // would leave the secrets sealed under its key impossible to open.
  if (read.status != vault::KeyFileStatus::missing) {
    return std::unexpected(vault::vault_key_read_failure(key_path, read));
  }
  const vault::KeyFileCreation creation{
      .data_dir = data_dir,
      .path = key_path,
      .tmp = data_dir / fmt::format("{}.tmp.{}", vault::kVaultKeyFileName, vault::random_uuid_hex()),
      .accept_hex = true,
      .new_key = vault::random_key32,
      .read_failure = [&](const vault::KeyFileRead& r) { return vault::vault_key_read_failure(key_path, r); },
      .publish_failure =
          [](const vault::PublishError& e, const fs::path&) {
            // Stages other than create and write are reported as "finalize"; a failure in the
            // write stage reads "write vault key failed: " and the system's text.
            std::string_view verb = "finalize";
            if (e.stage == vault::PublishStage::create) verb = "create";
            if (e.stage == vault::PublishStage::write) verb = "write";
            return fmt::format("{} vault key failed: {}", verb, e.error);
          },
  };
  return vault::create_key_file_once(creation, lock);
}

// Sealed and opened by libsodium, the same ChaCha20-Poly1305 as the session's records:
// a command that only saves or reads a secret (a sign-in, a PIN) then never builds
// OpenSSL's cipher tables, which its first cipher fetch does, about a millisecond.
Result<std::string> seal_secret_at_rest(KeyView key, std::string_view text) {
  // The trimmed view serves this test alone, so sealing a sealed text again does not wrap it
  // twice. A plain text is sealed below with its outer white space kept.
  const std::string_view trimmed = vault::trim_white_space(text);
  if (trimmed.starts_with(kSealedPrefix)) return std::string(trimmed);
  // Sealing bytes that could never be opened as text would lose the secret.
  if (!wevi_proto::unicode::is_valid_utf8(text)) return std::unexpected(fail("secret is not valid UTF-8"));

  // ChaCha20-Poly1305 must not use a nonce twice under one key, so without random bytes nothing is
  // sealed.
  Nonce nonce{};
  if (!vault::fill_random(nonce)) return std::unexpected(fail("failed to generate AEAD nonce"));
  if (!wevi_proto::cloud_util::sodium_ready())
    return std::unexpected(fail("failed to initialize ChaCha20-Poly1305 vault key"));
  // The ciphertext is as long as the text and the 16-byte tag follows it. A 5-byte secret gives 21
  // bytes, so the result has 7 + 24 + 1 + 42 = 74 characters.
  Bytes sealed(text.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  const ByteView aad = vault::as_bytes(kVaultAad);
  const ByteView plain = vault::as_bytes(text);
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + text.size(), nullptr,
                                                         plain.data(), plain.size(), aad.data(), aad.size(), nullptr,
                                                         nonce.data(), key.data()) != 0) {
    vault::secure_zero(sealed);
    return std::unexpected(fail("ChaCha20-Poly1305 vault seal failed"));
  }
  return fmt::format("{}{}:{}", kSealedPrefix, vault::hex_encode(nonce), vault::hex_encode(sealed));
}

Result<std::string> open_secret_at_rest(KeyView key, std::string_view sealed) {
  std::string_view text = vault::trim_white_space(sealed);
  if (!text.starts_with(kSealedPrefix)) return std::unexpected(fail("secret is not in enc:v1 format"));
  text.remove_prefix(kSealedPrefix.size());
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::unexpected(fail("malformed enc:v1 secret envelope"));
  auto nonce_bytes = vault::hex_decode(text.substr(0, colon));
  if (!nonce_bytes) return std::unexpected(fail("invalid hex nonce in enc:v1 secret"));
  if (nonce_bytes->size() != Nonce{}.size()) return std::unexpected(fail("invalid nonce length in enc:v1 secret"));
  auto body = vault::hex_decode(text.substr(colon + 1));
  if (!body) return std::unexpected(fail("invalid hex ciphertext in enc:v1 secret"));
  if (!wevi_proto::cloud_util::sodium_ready())
    return std::unexpected(fail("failed to initialize ChaCha20-Poly1305 vault key"));
  // Without this check the subtraction below would wrap around for a short body. Exactly 16 bytes
  // is valid and opens to an empty text.
  if (body->size() < Tag{}.size()) return std::unexpected(fail("ChaCha20-Poly1305 vault authentication failed"));

  const std::size_t n = body->size() - Tag{}.size();
  std::string plain(n, '\0');
  const ByteView aad = vault::as_bytes(kVaultAad);
  const bool ok = crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                      reinterpret_cast<std::uint8_t*>(plain.data()), nullptr, body->data(), n, body->data() + n,
                      aad.data(), aad.size(), nonce_bytes->data(), key.data()) == 0;
  // The result is held in `ok` first, so the body is wiped on success and failure alike.
  vault::secure_zero(*body);
  if (!ok) {
    vault::secure_zero(plain);
    return std::unexpected(fail("ChaCha20-Poly1305 vault authentication failed"));
  }
  if (!wevi_proto::unicode::is_valid_utf8(plain)) {
    vault::secure_zero(plain);
    return std::unexpected(fail("decrypted vault secret is not valid UTF-8"));
  }
  return plain;
}

Result<void> write_atomic_private_text(const fs::path& target, std::string_view text) {
  const fs::path parent = target.parent_path();
  // A failure here is not reported; if the folder is unusable, creating the temporary file fails
  // next and gives the error.
  if (!parent.empty()) (void)vault::create_private_dirs(parent);
  const std::string base = vault::utf8_file_name_or(target, "vault");
  vault::remove_stale_temporaries(parent, base);
  // The same folder keeps the rename within one file system, where it replaces the target in a
  // single step.
  const fs::path tmp = parent / fmt::format(".{}.tmp.{}", base, vault::random_uuid_hex());
  const int fd = vault::create_locked_temporary(tmp);
  if (fd < 0) return std::unexpected(vault::system_error_text(-fd));
  // The bytes are synced before the rename, so the target's name does not come to point at a
  // half-written file.
  if (std::string failure = vault::write_all_and_sync(fd, vault::as_bytes(text)); !failure.empty()) {
    vault::discard_temporary(fd, tmp);
    return std::unexpected(std::move(failure));
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first, because the cleanup may overwrite errno.
    const int err = errno;
    vault::discard_temporary(fd, tmp);
    return std::unexpected(vault::system_error_text(err));
  }
  ::close(fd);
  return {};
}

}  // namespace wevi_zivara::e2ee
