#pragma once
// The cloud account the command line may use: from "account.json" (written by the
// graphical application) and the stored cloud session "cloud_session.json", whose token
// counts only while its signed lease is valid.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "proto/cloud/lease.hpp"

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

struct HeadlessCloudCredentials {
  std::optional<std::string> cloud_url;
  // The stored session's token, only while its lease is valid.
  std::optional<std::string> access_token;
  // The user id of the valid lease that was activated.
  std::optional<std::string> account_user_id;
  // Why the stored session was not taken: its lease failed the check.
  std::optional<std::string> refused;
};

// What the command line reads of "account.json"; every other member is ignored.
struct StoredAccountMeta {
  std::optional<std::string> cloud_url;
  std::string trust_mode;
  std::optional<wevi_proto::cloud::DeviceMeshLease> lease;
};

// The record of an "account.json" text; none when it is not a JSON object whose three
// members (each may be missing or null) have their types.
std::optional<StoredAccountMeta> parse_stored_account_meta(std::string_view text);

// Whether `now_ms` lies in the lease's window and its signature verifies under the
// trusted cloud authority key: a lease nobody can check is not taken.
bool headless_lease_is_valid(const wevi_proto::cloud::DeviceMeshLease& lease, std::uint64_t now_ms);

// Attaches the authority key cache to the data directory; with the trust mode
// "temporary", nothing. Otherwise the stored session when its lease is valid (that lease
// made the active one): its base, token and user id; else the account record's valid
// lease (activated): the record's base and the lease's user id; else the record's base,
// with the reason a stored session's lease was refused. Never fails.
HeadlessCloudCredentials load_headless_cloud_credentials(const std::filesystem::path& data_dir);

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
