#include "zivara/e2ee/identity.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "proto/cloud/ed25519.hpp"
#include "proto/cloud_util/hex_decode.hpp"
#include "zivara/e2ee/kdf.hpp"
#include "zivara/e2ee/pkey.hpp"
#include "zivara/vault/key_file.hpp"
#include "zivara/vault/master_key.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/vault/text.hpp"

namespace wevi_zivara::e2ee {

namespace fs = std::filesystem;

Result<Ed25519Keypair> Ed25519Keypair::from_seed(KeyView seed) {
  auto signer = Ed25519Signer::from_seed(seed);
  if (!signer) return std::unexpected(std::string("Ed25519 key construction failed"));
  return Ed25519Keypair(std::move(*signer));
}

Result<Ed25519Keypair> Ed25519Keypair::generate() {
  auto seed = vault::random_key32();
  if (!seed) return std::unexpected(seed.error());
  return from_seed(seed->span());
}

std::string Ed25519Keypair::public_key_hex() const { return vault::hex_encode(public_key()); }

Result<std::string> Ed25519Keypair::sign_hex(ByteView message) const {
  return vault::hex_encode(signer_.sign(message));
}

namespace {

struct IdentityFile {
  std::string_view name;         // "host_ed25519.key"
  std::string_view kind;         // "host", "controller": used in the directory message
  std::string_view legacy_name;  // empty when there is none
};

constexpr IdentityFile kHostFile{"host_ed25519.key", "host", "device-ed25519.key"};
constexpr IdentityFile kControllerFile{"controller_ed25519.key", "controller", ""};

std::string read_failure(std::string_view name, const vault::KeyFileRead& read) {
  if (read.status == vault::KeyFileStatus::unreadable) return fmt::format("unable to read {}: {}", name, read.error);
  return fmt::format("{} holds no valid key; refusing to replace it", name);
}

// A seed for a new identity file: the legacy file's 32 bytes when there are any, else random.
Result<Key32> new_seed(const fs::path& data_dir, const IdentityFile& file) {
  if (!file.legacy_name.empty()) {
    vault::KeyFileRead legacy = vault::read_key_file(data_dir / file.legacy_name, false);
    if (legacy.status == vault::KeyFileStatus::found) return std::move(legacy.key);
    // Reading failed now but may not later: making a random key would lose that identity.
    if (legacy.status == vault::KeyFileStatus::unreadable)
      return std::unexpected(read_failure(file.legacy_name, legacy));
  }
  return vault::random_key32();
}

Result<Ed25519Keypair> load_or_create_identity(const fs::path& data_dir, const IdentityFile& file,
                                               const vault::MigrateLockOptions& lock) {
  const fs::path path = data_dir / file.name;
  vault::KeyFileRead read = vault::read_key_file(path, true);
  if (read.status == vault::KeyFileStatus::found) return Ed25519Keypair::from_seed(read.key.span());
  if (read.status != vault::KeyFileStatus::missing) return std::unexpected(read_failure(file.name, read));

  if (int err = vault::create_private_dirs(data_dir); err != 0) {
    return std::unexpected(
        fmt::format("unable to create {} key directory: {}", file.kind, vault::system_error_text(err)));
  }
  const vault::KeyFileCreation creation{
      .data_dir = data_dir,
      .path = path,
      .tmp = data_dir / fmt::format(".{}.tmp.{}", file.name, vault::random_uuid_hex()),
      .accept_hex = true,
      .new_key = [&] { return new_seed(data_dir, file); },
      .read_failure = [&](const vault::KeyFileRead& r) { return read_failure(file.name, r); },
      .publish_failure =
          [&](const vault::PublishError& e, const fs::path&) {
            std::string_view verb = "finalize";
            if (e.stage == vault::PublishStage::create) verb = "create";
            if (e.stage == vault::PublishStage::write) verb = "write";
            return fmt::format("unable to {} {}: {}", verb, file.name, e.error);
          },
  };
  Result<Key32> seed = vault::create_key_file_once(creation, lock);
  if (!seed) return std::unexpected(seed.error());
  return Ed25519Keypair::from_seed(seed->span());
}

constexpr std::size_t kMaxClientIdBytes = 256;

Bytes host_message(TranscriptView transcript) {
  Bytes msg(vault::as_bytes(kHostSignContext).begin(), vault::as_bytes(kHostSignContext).end());
  msg.insert(msg.end(), transcript.begin(), transcript.end());
  return msg;
}

Bytes controller_message(TranscriptView transcript, std::string_view trimmed_client_id) {
  Bytes msg(vault::as_bytes(kControllerSignContext).begin(), vault::as_bytes(kControllerSignContext).end());
  msg.insert(msg.end(), transcript.begin(), transcript.end());
  msg.push_back(':');
  msg.insert(msg.end(), trimmed_client_id.begin(), trimmed_client_id.end());
  return msg;
}

using RawPublicKey = std::array<std::uint8_t, 32>;

// The usable keys this thread saw last. Testing a key costs a Jacobi symbol of 255-bit
// numbers (tens of microseconds), and a host tests the same controller key again on every
// scope check of its session, once per input packet. The answer depends on the key alone;
// only keys that passed are kept, so a refused key is tested afresh each time.
class UsableKeyMemo {
 public:
  bool contains(const RawPublicKey& key) const {
    return std::find(keys_.begin(), keys_.begin() + filled_, key) != keys_.begin() + filled_;
  }
  void add(const RawPublicKey& key) {
    if (contains(key)) return;
    keys_[next_] = key;
    next_ = (next_ + 1) % keys_.size();
    filled_ = std::min(filled_ + 1, keys_.size());
  }

 private:
  std::array<RawPublicKey, 8> keys_{};
  std::size_t filled_ = 0;
  std::size_t next_ = 0;  // the slot replaced next, oldest first
};

UsableKeyMemo& usable_keys() {
  thread_local UsableKeyMemo memo;
  return memo;
}

// Only a yes or no is needed here: why a signature fails is not passed on. A key of small
// order would accept a forged signature for every transcript. A verified signature has a key
// that decodes, so of the usable-identity test only the small-order part is left to check.
bool verify_hex(std::string_view pub_hex, std::string_view sig_hex, ByteView message) {
  const auto pub = wevi_proto::cloud::hex_decode_32(pub_hex);
  const auto sig = wevi_proto::cloud::hex_decode_64(sig_hex);
  const bool ok = pub && sig && !wevi_proto::cloud::ed25519_small_order(*pub) &&
                  wevi_proto::cloud::ed25519_verify(*pub, *sig, message).has_value();
  if (ok) usable_keys().add(*pub);  // the host's next question about this key
  return ok;
}

}  // namespace

Result<HostIdentityKeypair> HostIdentityKeypair::load_or_generate(const fs::path& data_dir,
                                                                  const vault::MigrateLockOptions& lock) {
  auto keys = load_or_create_identity(data_dir, kHostFile, lock);
  if (!keys) return std::unexpected(keys.error());
  return HostIdentityKeypair(std::move(*keys));
}

Result<std::string> HostIdentityKeypair::sign_transcript(TranscriptView transcript) const {
  return keys_.sign_hex(host_message(transcript));
}

Result<ControllerIdentityKeypair> ControllerIdentityKeypair::load_or_generate(const fs::path& data_dir,
                                                                              const vault::MigrateLockOptions& lock) {
  auto keys = load_or_create_identity(data_dir, kControllerFile, lock);
  if (!keys) return std::unexpected(keys.error());
  return ControllerIdentityKeypair(std::move(*keys));
}

Result<ControllerIdentityKeypair> ControllerIdentityKeypair::generate_ephemeral() {
  auto keys = Ed25519Keypair::generate();
  if (!keys) return std::unexpected(keys.error());
  return ControllerIdentityKeypair(std::move(*keys));
}

Result<std::string> ControllerIdentityKeypair::sign_transcript(TranscriptView transcript,
                                                               std::string_view client_id) const {
  return keys_.sign_hex(controller_message(transcript, vault::trim_white_space(client_id)));
}

bool verify_host_transcript_signature(std::string_view host_pub_hex, TranscriptView transcript,
                                      std::string_view signature_hex) {
  if (vault::is_all_zero(transcript)) return false;
  return verify_hex(host_pub_hex, signature_hex, host_message(transcript));
}

bool verify_controller_transcript_signature(std::string_view controller_pub_hex, TranscriptView transcript,
                                            std::string_view client_id, std::string_view signature_hex) {
  const std::string_view id = vault::trim_white_space(client_id);
  if (id.empty() || id.size() > kMaxClientIdBytes || vault::is_all_zero(transcript)) return false;
  return verify_hex(controller_pub_hex, signature_hex, controller_message(transcript, id));
}

bool is_usable_identity_key_hex(std::string_view pub_hex) {
  const auto pub = wevi_proto::cloud::hex_decode_32(pub_hex);
  if (!pub) return false;
  auto& memo = usable_keys();
  if (memo.contains(*pub)) return true;
  if (!wevi_proto::cloud::ed25519_identity_key_usable(*pub)) return false;
  memo.add(*pub);
  return true;
}

std::string ed25519_pubkey_fingerprint(std::string_view pub_hex) {
  auto pub = vault::hex_decode(pub_hex);
  if (!pub || pub->size() != 32) return "INVALID-KEY";
  auto digest = sha256(*pub);
  if (!digest) return "INVALID-KEY";
  std::string hex = vault::hex_encode(ByteView(digest->data(), 6));
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return fmt::format("{}-{}-{}", hex.substr(0, 4), hex.substr(4, 4), hex.substr(8, 4));
}

namespace {

// Nothing that runs under the write lock can fail half-way (replacing a key pair copies
// an array and a shared pointer), so the lock can never be left poisoned.
struct GlobalControllerIdentity {
  std::shared_mutex mutex;
  std::optional<ControllerIdentityKeypair> keys;
};

GlobalControllerIdentity& global_identity() {
  static GlobalControllerIdentity instance;
  return instance;
}

}  // namespace

Result<ControllerIdentityKeypair> init_global_controller_identity(const fs::path& data_dir) {
  auto loaded = ControllerIdentityKeypair::load_or_generate(data_dir);
  if (!loaded) loaded = ControllerIdentityKeypair::generate_ephemeral();
  if (!loaded) return loaded;
  GlobalControllerIdentity& g = global_identity();
  std::unique_lock lock(g.mutex);
  g.keys = *loaded;
  return loaded;
}

Result<ControllerIdentityKeypair> active_controller_identity() {
  GlobalControllerIdentity& g = global_identity();
  {
    std::shared_lock lock(g.mutex);
    if (g.keys) return *g.keys;
  }
  std::unique_lock lock(g.mutex);
  if (!g.keys) {
    auto made = ControllerIdentityKeypair::generate_ephemeral();
    if (!made) return made;
    g.keys = std::move(*made);
  }
  return *g.keys;
}

}  // namespace wevi_zivara::e2ee
