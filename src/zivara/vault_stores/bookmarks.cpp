/*
 * Keeps the saved hosts as a JSON array in one file of the data directory, with PINs in plain form
 * in memory and sealed on disk. Loading parses the array entry by entry, opens each PIN and
 * tolerates damage: what can be read is returned, and the damaged file is handed over to be kept
 * aside. When an entry still held a plain PIN, the load writes the list back through the save
 * function under the migration lock. Saving seals a copy of the list and replaces the file as a
 * whole.
 */
#include "zivara/vault_stores/bookmarks.hpp"

#include "proto/diag/trace.hpp"
#include "proto/json/record.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/pin/sealed_pin.hpp"
#include "zivara/vault/text.hpp"
#include "zivara/vault_stores/json_text.hpp"
#include "zivara/vault_stores/store_file.hpp"

namespace wevi_zivara::vault {

namespace fs = std::filesystem;
namespace json = wevi_proto::json;
using vault_stores::StoreFile;
using vault_stores::StoreFileState;

namespace {

// Built on first use and shared by the reading, writing and debug functions below, so that they
// agree on names and order. The order is also that of the positional form: moving a field would
// change what existing positional entries mean.
const auto& bookmark_table() {
  using B = SavedHostBookmark;
  static const auto table = json::record<B>(
      "SavedHostBookmark", json::Positional::Yes, json::required("host_id", &B::host_id),
      json::required("host_name", &B::host_name), json::required("addr", &B::addr),
      // Defaulted, so that the positional form may end after the required three.
      json::defaulted("security_pin", &B::security_pin, std::optional<std::string>{}, json::Emit::OmitIfAbsent),
      json::defaulted("host_identity_pubkey_hex", &B::host_identity_pubkey_hex, std::optional<std::string>{},
                      json::Emit::OmitIfAbsent));
  return table;
}

// Takes the host id and the error but not the PIN text, which must stay out of the trace.
void warn_unreadable_pin(std::string_view host_id, std::string_view error) {
  const wevi_proto::diag::TraceField fields[] = {
      {"message", "failed to decrypt saved host PIN; clearing unreadable entry"},
      {"host_id", host_id},
      {"error", error},
  };
  wevi_proto::diag::trace_event(wevi_proto::diag::TraceLevel::Warn, "wevi_zivara::vault", fields);
}

// Opens the bookmark's PIN in place. False when it could not be opened (the PIN is then
// dropped); `legacy` is set when it was stored in plain text.
bool open_bookmark_pin(const fs::path& data_dir, SavedHostBookmark& b, bool& legacy, const MigrateLockOptions& lock) {
  if (!b.security_pin) return true;
  // A blank PIN counts as no PIN, not as damage, so it is dropped without a warning.
  if (trim_white_space(*b.security_pin).empty()) {
    b.security_pin.reset();
    return true;
  }
  auto opened = open_pin(data_dir, *b.security_pin, lock);
  // The stored text may itself be a plain PIN, so it is wiped before reset() releases it; the
  // opened PIN is held separately.
  secure_zero(*b.security_pin);
  b.security_pin.reset();
  if (!opened) {
    warn_unreadable_pin(b.host_id, opened.error());
    return false;
  }
  // Accumulates over the whole list: a plain PIN in the first entry keeps the flag set when later
  // entries are sealed.
  legacy = legacy || opened->legacy;
  if (!opened->pin.empty()) b.security_pin = std::move(opened->pin);
  return true;
}

}  // namespace

bool json_read(json::Reader& r, SavedHostBookmark& v) {
  const auto& table = bookmark_table();
  return json::read_record_as(r, v, table, table.expecting, table.positional);
}

void json_write(json::Writer& w, const SavedHostBookmark& v) { json::write_record(w, v, bookmark_table()); }

void json_value(nlohmann::json& out, const SavedHostBookmark& v) { json::value_record(out, v, bookmark_table()); }

void json_debug(std::string& out, const SavedHostBookmark& v) {
  // Works on a copy so that the caller's PIN survives; an absent PIN stays absent, which shows
  // whether one was set.
  SavedHostBookmark shown = v;
  if (shown.security_pin) shown.security_pin = "<redacted>";
  json::debug_record(out, shown, bookmark_table());
}

std::vector<SavedHostBookmark> load_saved_host_bookmarks(const fs::path& data_dir, const MigrateLockOptions& lock) {
  const fs::path path = data_dir / kSavedHostsFileName;
  StoreFile file = vault_stores::read_store_file(path);
  std::vector<SavedHostBookmark> list;
  bool damaged = file.state == StoreFileState::unreadable;
  bool legacy = false;
  if (file.state == StoreFileState::read) {
    auto elements = vault_stores::split_array_elements(file.text);
    // Text that does not split as an array leaves the loop nothing to visit, so the result is an
    // empty list marked as damaged.
    damaged = !elements;
    for (std::string_view raw : elements.value_or(std::vector<std::string_view>{})) {
      // Entries are parsed one at a time so that a bad one costs only itself: with the second of
      // three malformed, the other two are returned.
      auto bookmark = json::read_text<SavedHostBookmark>(raw);
      if (!bookmark) {
        damaged = true;
        continue;
      }
      // A host whose PIN cannot be opened stays in the list without it.
      if (!open_bookmark_pin(data_dir, *bookmark, legacy, lock)) damaged = true;
      list.push_back(std::move(*bookmark));
    }
  }
  // Must come before the wipe, since it is given the file's text, and before the migration below,
  // whose save replaces the file with a list that lacks the entries and PINs dropped above.
  if (damaged) vault_stores::keep_damaged_aside(path, file);
  secure_zero(file.text);
  // Without the lock the file keeps its plain PINs, and the next load migrates them.
  if (legacy) (void)with_migrate_lock(data_dir, [&] { save_saved_host_bookmarks(data_dir, list, lock); }, lock);
  return list;
}

void save_saved_host_bookmarks(const fs::path& data_dir, const std::vector<SavedHostBookmark>& bookmarks,
                               const MigrateLockOptions& lock) {
  // The caller's list keeps its plain PINs; only this copy is sealed.
  std::vector<SavedHostBookmark> sealed = bookmarks;
  for (SavedHostBookmark& b : sealed) {
    if (!b.security_pin) continue;
    // During a migration this thread already holds the lock, so taking it again for the key is a
    // nested call and does not wait.
    auto stored = seal_pin(data_dir, *b.security_pin, lock);
    secure_zero(*b.security_pin);
    b.security_pin.reset();
    // A PIN that is blank or could not be sealed leaves the field absent, and the table then omits
    // it, so a failed sealing never puts the plain PIN on disk.
    if (stored && !stored->empty()) b.security_pin = std::move(*stored);
  }
  const std::string text = json::write_pretty_text(sealed);
  (void)atomic_write_bytes(data_dir / kSavedHostsFileName, as_bytes(text));
}

}  // namespace wevi_zivara::vault
