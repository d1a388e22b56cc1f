/*
 * Turns a PIN into sealed text and back with the data directory's vault key, where the sealed
 * prefix alone decides the path: text without it is handled as a plain PIN, text with it as
 * already sealed.
 */
#include "zivara/vault/pin/sealed_pin.hpp"

#include "zivara/e2ee/secret_at_rest.hpp"
#include "zivara/vault/master_key.hpp"
#include "zivara/vault/text.hpp"

namespace wevi_zivara::vault {

Result<std::string> seal_pin(const std::filesystem::path& data_dir, std::string_view pin,
                             const MigrateLockOptions& lock) {
  const std::string_view trimmed = trim_white_space(pin);
  if (trimmed.empty()) return std::string();
  // Sealing again would add a second layer, and open_pin, which removes one, would then hand back
  // sealed text as the PIN.
  if (trimmed.starts_with(e2ee::kSealedPrefix)) return std::string(trimmed);
  Result<Key32> key = load_or_create_master_key(data_dir, lock);
  if (!key) return std::unexpected(key.error());
  return e2ee::seal_secret_at_rest(key->span(), trimmed);
}

Result<OpenedPin> open_pin(const std::filesystem::path& data_dir, std::string_view stored,
                           const MigrateLockOptions& lock) {
  const std::string_view trimmed = trim_white_space(stored);
  if (trimmed.empty()) return OpenedPin{};
  // A stored " 1234 " comes back as "1234" with legacy set.
  if (!trimmed.starts_with(e2ee::kSealedPrefix)) return OpenedPin{std::string(trimmed), true};
  Result<Key32> key = load_or_create_master_key(data_dir, lock);
  if (!key) return std::unexpected(key.error());
  auto pin = e2ee::open_secret_at_rest(key->span(), trimmed);
  // Text with the prefix that fails to open is an error and never falls back to legacy.
  if (!pin) return std::unexpected(pin.error());
  return OpenedPin{std::move(*pin), false};
}

}  // namespace wevi_zivara::vault
