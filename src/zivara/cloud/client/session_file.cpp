/*
 * Keeps the signed-in session as one JSON record in a directory and the active device lease in a
 * guarded slot shared by the whole process. Saving seals the tokens of a copy, turns the copy into
 * text and writes it. Loading takes the same path backwards and publishes the lease at the very
 * end. Both attach the directory to the authority key cache before they touch the file, and wipe
 * the buffer that held the parsed or written text.
 */
#include "zivara/cloud/client/session_file.hpp"

#include <system_error>

#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/vault/pin/sealed_pin.hpp"

namespace wevi_zivara::cloud {

namespace fs = std::filesystem;
using wevi_proto::cloud::DeviceMeshLease;
using wevi_proto::cloud::SecretText;
using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(PersistedCloudSession, "PersistedCloudSession", Positional::No,
                      required("cloud_base_url", &PersistedCloudSession::cloud_base_url),
                      required("access_token", &PersistedCloudSession::access_token),
                      defaulted("refresh_token", &PersistedCloudSession::refresh_token, SecretText{}),
                      required("lease", &PersistedCloudSession::lease))

namespace {

rt::SharedGuarded<std::optional<DeviceMeshLease>>& lease_slot() {
  // Made on first use and never deleted, so code that still runs while static objects are
  // destroyed finds a live slot.
  static auto* slot = new rt::SharedGuarded<std::optional<DeviceMeshLease>>("active cloud lease");
  return *slot;
}

}  // namespace

void set_active_cloud_lease(std::optional<DeviceMeshLease> lease) {
  (void)lease_slot().with([&lease](std::optional<DeviceMeshLease>& v) { v = std::move(lease); });
}

std::optional<DeviceMeshLease> active_cloud_lease() {
  auto copy = lease_slot().read([](const std::optional<DeviceMeshLease>& v) { return v; });
  // Two layers: `copy` itself is empty when the lock could not be read, and the lease inside it is
  // empty when none is set. Both come out as none.
  return copy ? std::move(*copy) : std::nullopt;
}

std::expected<void, std::string> save_cloud_session(const fs::path& dir, const PersistedCloudSession& session) {
  init_cloud_authority_cache_dir(dir);
  set_active_cloud_lease(session.lease);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  // The caller's session is const and keeps its plain tokens; only this copy gets the sealed ones.
  PersistedCloudSession sealed = session;
  auto access = vault::seal_pin(dir, session.access_token.value);
  if (!access) return std::unexpected(std::move(access.error()));
  sealed.access_token = std::move(*access);
  auto refresh = vault::seal_pin(dir, session.refresh_token.value);
  if (!refresh) return std::unexpected(std::move(refresh.error()));
  sealed.refresh_token = std::move(*refresh);
  std::string text = write_pretty_text(sealed);
  auto written = vault::atomic_write_bytes(dir / kCloudSessionFileName, vault::as_bytes(text));
  // Wiped before the write's result is looked at, so the error return below passes the wipe as
  // well.
  vault::secure_zero(text);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::optional<PersistedCloudSession> load_cloud_session(const fs::path& dir) {
  init_cloud_authority_cache_dir(dir);
  // By the rule for secrets: a link, a non-regular file or another user's file gives no session.
  auto bytes = vault::read_private_file(dir / kCloudSessionFileName);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  vault::secure_zero(*bytes);
  if (!wevi_proto::unicode::is_valid_utf8(text)) return std::nullopt;
  auto read = read_text<PersistedCloudSession>(text);
  vault::secure_zero(text);
  if (!read) return std::nullopt;
  // The opened tokens replace the sealed ones in `read` only after both have opened, so no session
  // with one token still sealed is returned.
  auto access = vault::open_pin(dir, read->access_token.value);
  if (!access) return std::nullopt;
  auto refresh = vault::open_pin(dir, read->refresh_token.value);
  if (!refresh) return std::nullopt;
  read->access_token = std::move(access->pin);
  read->refresh_token = std::move(refresh->pin);
  set_active_cloud_lease(read->lease);
  return std::move(*read);
}

void clear_cloud_session(const fs::path& dir) {
  // The lease goes first, so it is forgotten even when the file cannot be removed; `ec` takes that
  // error, and a file already gone is no error.
  set_active_cloud_lease(std::nullopt);
  std::error_code ec;
  fs::remove(dir / kCloudSessionFileName, ec);
}

}  // namespace wevi_zivara::cloud
