#pragma once
// Secrets at rest: the sealed text form "enc:v1:" + nonce (24 lower-case hex digits) + ":"
// + ciphertext and tag (lower-case hex), ChaCha20-Poly1305 under the data directory's
// vault key with a fresh random nonce per sealing and the associated data
// "mola-key-crypt-w8". It can stand in a JSON field or fill a whole file.

#include <filesystem>
#include <string>
#include <string_view>

#include "zivara/e2ee/bytes.hpp"
#include "zivara/vault/migrate_lock.hpp"

namespace wevi_zivara::e2ee {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";

// The vault key of ".host_pin_master.key" (raw or hex form), created under the migration
// lock only when the file does not exist; the file's permissions are left as they are.
// A file that exists but gives no key is an error and is left untouched.
// Creation errors: "create vault key failed: {}", "write vault key failed: {}",
// "finalize vault key failed: {}".
Result<Key32> load_or_create_local_vault_key(const std::filesystem::path& data_dir,
                                             const vault::MigrateLockOptions& lock = {});

// A text that (trimmed) already begins with "enc:v1:" is returned trimmed and unchanged.
// Otherwise the text is sealed exactly as passed. Errors: "secret is not valid UTF-8",
// "failed to generate AEAD nonce", "failed to initialize ChaCha20-Poly1305 vault key",
// "ChaCha20-Poly1305 vault seal failed".
Result<std::string> seal_secret_at_rest(KeyView key, std::string_view text);

// Errors: "secret is not in enc:v1 format", "malformed enc:v1 secret envelope",
// "invalid hex nonce in enc:v1 secret", "invalid nonce length in enc:v1 secret",
// "invalid hex ciphertext in enc:v1 secret", "failed to initialize ChaCha20-Poly1305 vault
// key", "ChaCha20-Poly1305 vault authentication failed" (wrong key, altered text, short),
// "decrypted vault secret is not valid UTF-8".
Result<std::string> open_secret_at_rest(KeyView key, std::string_view sealed);

// Replaces `target` whole: temporary ".<name>.tmp.<uuid>" in the same folder (exclusive,
// mode 0600; "vault" when the name is not UTF-8), write, fsync, rename. A missing parent
// folder is created (0700) when possible. Returns the bare system error text of the step
// that failed; the old file stays whole and the temporary file is removed.
Result<void> write_atomic_private_text(const std::filesystem::path& target, std::string_view text);

}  // namespace wevi_zivara::e2ee
