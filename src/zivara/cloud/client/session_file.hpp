#pragma once
// The signed-in session kept across restarts in "cloud_session.json" of the
// data directory (its two tokens sealed under the local vault key), and the
// process-wide active device lease.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "proto/account/secret_text.hpp"
#include "proto/cloud/lease.hpp"
#include "proto/json/decl.hpp"

namespace wevi_zivara::cloud {

inline constexpr std::string_view kCloudSessionFileName = "cloud_session.json";

// JSON: the four keys in member order, indented two blanks, no line end after
// it; `refresh_token` reads as empty when missing, the others are required;
// unknown keys skipped, a repeated key refused.
struct PersistedCloudSession {
  std::string cloud_base_url;
  wevi_proto::cloud::SecretText access_token;
  wevi_proto::cloud::SecretText refresh_token;
  wevi_proto::cloud::DeviceMeshLease lease;
  friend bool operator==(const PersistedCloudSession&, const PersistedCloudSession&) = default;
};
WEVI_JSON_RECORD(PersistedCloudSession);

// Attaches `dir` as the authority key's directory, makes the session's lease
// the active one (before anything is written, so also when saving fails),
// then writes the file with both tokens sealed: a private temporary file,
// synced and renamed over the old one, which stays whole on any failure.
// Errors: the operating system's text (directory, write, rename) or the
// sealing error.
std::expected<void, std::string> save_cloud_session(const std::filesystem::path& dir,
                                                    const PersistedCloudSession& session);
// The saved session with its tokens opened (plain tokens load as they are),
// made the active lease; none for a missing, unreadable or invalid file or a
// token that does not open, the active lease then unchanged. Also attaches
// `dir` as the authority key's directory.
std::optional<PersistedCloudSession> load_cloud_session(const std::filesystem::path& dir);
// Forgets the active lease and deletes the file; never fails.
void clear_cloud_session(const std::filesystem::path& dir);

// The process-wide active lease: copies in and out. An unusable lock reads
// as none and ignores updates.
void set_active_cloud_lease(std::optional<wevi_proto::cloud::DeviceMeshLease> lease);
std::optional<wevi_proto::cloud::DeviceMeshLease> active_cloud_lease();

}  // namespace wevi_zivara::cloud
