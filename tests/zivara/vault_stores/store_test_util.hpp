#pragma once
// Helpers of the store tests: identity keys, a writer that counts (or fails) the writes,
// and opening a sealed store file.

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "zivara/e2ee/identity.hpp"
#include "zivara/e2ee/secret_at_rest.hpp"
#include "zivara/vault/temp_dir.hpp"
#include "zivara/vault_stores/store_file.hpp"

namespace wevi_test {

inline std::string fresh_pubkey_hex() {
  auto keys = wevi_zivara::e2ee::Ed25519Keypair::generate();
  if (!keys) std::abort();
  return keys->public_key_hex();
}

// Counts the writes it passes on to the real writer; throws while `fail` is set.
struct CountingWriter {
  std::shared_ptr<std::atomic<int>> writes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);

  wevi_zivara::vault_stores::StoreWriter writer() const {
    return [writes = writes, fail = fail](const std::filesystem::path& p, std::string_view text) {
      if (*fail) throw std::runtime_error("disk gone");
      ++*writes;
      return wevi_zivara::vault_stores::default_store_writer()(p, text);
    };
  }
  int count() const { return *writes; }
};

// The plain text of a store file sealed under the data directory's vault key.
inline std::string open_store_file(const std::filesystem::path& data_dir, const std::string& name) {
  auto key = wevi_zivara::e2ee::load_or_create_local_vault_key(data_dir);
  if (!key) return "<no key>";
  auto plain = wevi_zivara::e2ee::open_secret_at_rest(key->span(), file_text(data_dir / name));
  return plain ? *plain : "<" + plain.error() + ">";
}

}  // namespace wevi_test
