// Any request path: what is served is always an entry of the table, the
// asked key itself when the table has it, with its decoded bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/context/asset_table.hpp"
#include "support/fuzz_target.hpp"

namespace wevi_zivara_app_lib::context {
const AssetTable& test_assets();
}  // namespace wevi_zivara_app_lib::context

namespace fuzz_asset_path {

namespace ctx = wevi_zivara_app_lib::context;

WEVI_FUZZ_TARGET(fuzz_asset_path)(const std::uint8_t* data, std::size_t size) {
  const auto& table = ctx::test_assets();
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto served = ctx::serve_asset(table, path);
  if (!served) std::abort();  // the table has a page, the last fallback
  bool known = false;
  for (const auto& e : table.entries) known = known || e.key == served->key;
  if (!known) std::abort();
  const std::string asked = ctx::normalize_asset_path(path);
  if (ctx::get_asset(table, asked) && served->key != asked) std::abort();
  if (served->body != ctx::get_asset(table, served->key)) std::abort();
  if (served->policy.has_value() != served->key.ends_with(".html")) std::abort();
  return 0;
}

}  // namespace fuzz_asset_path
