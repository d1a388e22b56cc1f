// The application's view of the signed-in cloud account, kept in
// "account.json" of the data directory (never with its tokens) and answered
// by the account commands and the "account-profile-updated" event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "proto/cloud/lease.hpp"
#include "proto/json/decl.hpp"

namespace wevi_zivara_app_lib {

inline constexpr std::string_view kAccountFileName = "account.json";

struct AccountSessionView {
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar;
  std::optional<std::string> cloud_url;
  std::string device_id;
  std::optional<std::string> access_token;   // never written out
  std::optional<std::string> refresh_token;  // never written out
  std::optional<wevi_proto::cloud::DeviceMeshLease> lease;
  bool cloud_online = false;
  std::optional<std::string> cloud_error;
  std::string trust_mode = "trusted";  // "trusted" (kept on disk) or "temporary"
  std::uint32_t temp_idle_timeout_mins = 30;
  friend bool operator==(const AccountSessionView&, const AccountSessionView&) = default;
};
WEVI_JSON_RECORD(AccountSessionView);

// The compact JSON of the IPC answers and events (eleven keys, no tokens).
std::string account_json_text(const AccountSessionView& account);

// The record in "account.json", or none when the file is missing or does not
// read as one (a repeated key, a value of the wrong type, bad JSON).
std::optional<AccountSessionView> load_account_file(const std::filesystem::path& data_dir);
// The same rules over a text.
std::optional<AccountSessionView> parse_account_text(std::string_view text);

// Attaches the authority key cache to `data_dir`, makes the account's lease
// the process-wide active lease, and replaces "account.json" (pretty, two
// blanks; a failed write is one WARN line).
void save_account(const std::filesystem::path& data_dir, const AccountSessionView& account);

}  // namespace wevi_zivara_app_lib
