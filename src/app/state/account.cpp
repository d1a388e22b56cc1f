#include "app/state/account.hpp"

#include "app/state/files.hpp"
#include "proto/json/record.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/cloud/client/session_file.hpp"

namespace wevi_zivara_app_lib {
namespace {
using namespace wevi_proto::json;
using A = AccountSessionView;
}  // namespace

// The two tokens are not in the table: they are neither written nor read.
WEVI_JSON_RECORD_IMPL(AccountSessionView, "AccountSessionView", Positional::No,
                      defaulted("signed_in", &A::signed_in, false), optional("email", &A::email),
                      optional("display_name", &A::display_name), optional("avatar", &A::avatar),
                      optional("cloud_url", &A::cloud_url), defaulted("device_id", &A::device_id, std::string()),
                      optional("lease", &A::lease), defaulted("cloud_online", &A::cloud_online, false),
                      optional("cloud_error", &A::cloud_error),
                      defaulted("trust_mode", &A::trust_mode, std::string("trusted")),
                      defaulted("temp_idle_timeout_mins", &A::temp_idle_timeout_mins, std::uint32_t{30}))

std::string account_json_text(const AccountSessionView& account) { return write_text(account); }

std::optional<AccountSessionView> parse_account_text(std::string_view text) {
  auto r = read_text<AccountSessionView>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<AccountSessionView> load_account_file(const std::filesystem::path& data_dir) {
  const auto text = read_text_file(data_dir / kAccountFileName);
  if (!text) return std::nullopt;
  return parse_account_text(*text);
}

void save_account(const std::filesystem::path& data_dir, const AccountSessionView& account) {
  wevi_zivara::cloud::init_cloud_authority_cache_dir(data_dir);
  wevi_zivara::cloud::set_active_cloud_lease(account.lease);
  write_state_file(data_dir / kAccountFileName, write_pretty_text(account));
}

}  // namespace wevi_zivara_app_lib
