/*
 * Picks the cloud account for the command line from two stored sources, the session first and the
 * account record second. A lease has to pass the check before its user id is returned. The one
 * that passes also becomes the active lease, which the connect flow reads back straight after
 * loading, so the load has an effect beyond its result.
 */
#include "app/mcp_cli/cloud_credentials.hpp"

#include <nlohmann/json.hpp>

#include "proto/json/record.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/cloud/client/checked_session.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/session_file.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

namespace cc = wevi_zivara::cloud;
using nlohmann::json;

std::optional<StoredAccountMeta> parse_stored_account_meta(std::string_view text) {
  // Parsing without exceptions yields a discarded value for bad text, which is not an object and
  // so ends in none as well.
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  StoredAccountMeta meta;
  if (const auto it = j.find("cloud_url"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    meta.cloud_url = it->get<std::string>();
  }
  if (const auto it = j.find("trust_mode"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    meta.trust_mode = it->get<std::string>();
  }
  if (const auto it = j.find("lease"); it != j.end() && !it->is_null()) {
    // The record reader takes text, so the lease member is written out again; a lease it cannot
    // read rejects the whole record.
    auto lease = wevi_proto::json::read_text<wevi_proto::cloud::DeviceMeshLease>(it->dump());
    if (!lease) return std::nullopt;
    meta.lease = std::move(*lease);
  }
  return meta;
}

bool headless_lease_is_valid(const wevi_proto::cloud::DeviceMeshLease& lease, std::uint64_t now_ms) {
  return cc::check_stored_lease(lease, now_ms).has_value();
}

HeadlessCloudCredentials load_headless_cloud_credentials(const std::filesystem::path& data_dir) {
  // Comes before the lease checks below, which need the authority key.
  cc::init_cloud_authority_cache_dir(data_dir);
  const auto text = wevi_zivara::vault::read_whole_text(data_dir / "account.json");
  const auto parsed = text ? parse_stored_account_meta(*text) : std::nullopt;
  const StoredAccountMeta meta = parsed.value_or(StoredAccountMeta{});
  if (parsed && meta.trust_mode == "temporary") return {};
  const std::uint64_t now = cc::now_epoch_ms();
  std::optional<std::string> refused;
  if (auto session = cc::load_cloud_session(data_dir)) {
    auto checked = cc::check_stored_lease(session->lease, now);
    if (checked) {
      cc::set_active_cloud_lease(session->lease);
      return {session->cloud_base_url, session->access_token.value, session->lease.user_id, std::nullopt};
    }
    // Kept only for the last return: a valid lease in the account record drops this reason.
    refused = "the stored cloud sign-in was refused: " + checked.error();
  }
  if (meta.lease && headless_lease_is_valid(*meta.lease, now)) {
    cc::set_active_cloud_lease(*meta.lease);
    // No token goes with this lease, so the connect flow skips the cloud's listing and uses only
    // the user id and the lease.
    return {meta.cloud_url, std::nullopt, meta.lease->user_id, std::nullopt};
  }
  return {meta.cloud_url, std::nullopt, std::nullopt, std::move(refused)};
}

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
