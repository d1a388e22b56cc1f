// The bytes as each of the application's three files: "account.json" and
// "ui_preferences.json" give a record that writes out and reads back the same,
// or count as absent (the default); "device-name.txt" gives a name within the
// name rule (UTF-8, 1 to 48 characters, no white space at either end) that the
// rule keeps as it is, or none.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/agent_host/hooks.hpp"
#include "app/state/account.hpp"
#include "app/state/device_name.hpp"
#include "app/state/ui_preferences.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_app_files {

using namespace wevi_zivara_app_lib;

WEVI_FUZZ_TARGET(fuzz_app_files)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto account = parse_account_text(text)) {
    if (account->access_token || account->refresh_token) std::abort();
    const auto again = parse_account_text(wevi_proto::json::write_pretty_text(*account));
    if (!again || !(*again == *account)) std::abort();
  }

  const UiPreferencesView prefs = parse_ui_preferences_text(text);
  if (!(parse_ui_preferences_text(wevi_proto::json::write_pretty_text(prefs)) == prefs)) std::abort();

  if (const auto name = parse_device_name_text(text)) {
    if (name->empty() || !wevi_proto::unicode::is_valid_utf8(*name)) std::abort();
    if (wevi_proto::unicode::trim_white_space(*name).size() != name->size()) std::abort();
    if (sanitize_custom_device_name(*name) != *name) std::abort();
  }
  return 0;
}

}  // namespace fuzz_app_files
