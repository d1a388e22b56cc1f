// Arbitrary bytes as "hot_ui/state.json" in a data directory with installed
// bundles and a bundle planted outside "hot_ui", then the boot cycle: three
// descriptor requests, a failure report, a confirmation and a start-up. No
// crash; a hot descriptor names a folder-safe version whose folder is inside
// "hot_ui"; nothing outside "hot_ui" is made, changed or removed.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/ota_updater/hot_ui_store.hpp"
#include "proto/policy/runtime_version.hpp"
#include "support/fuzz_target.hpp"
#include "support/run_folder.hpp"

namespace fuzz_hot_ui_state {

namespace fs = std::filesystem;
namespace ota = wevi_zivara_app_lib::ota_updater;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void install(const fs::path& dir, std::string_view version) {
  write(dir / "wevi-ui-entry.json", R"({"entryJs":"/main.js","cssFiles":["a.css","../../planted/x.css"]})");
  write(dir / "main.js", "boot()");
  write(dir / "a.css", "p{}");
  write(dir / "ota-meta.json", R"({"version":")" + std::string(version) +
                                   R"(","baseline_semver":"0.1.8","required_ipc_abi":5,"installed_at_ms":1})");
}

const fs::path& data() {
  static const wevi_fuzz::RunFolder dir("fuzz_hot_ui_state");
  [[maybe_unused]] static const bool filled = [] {
    // Passes every check if a version such as "0.1.8.70-/../../planted" were a folder name.
    install(dir.path() / "planted", "0.1.8.0070");
    wevi_proto::policy::register_native_build_version("0.1.8.0065");
    return true;
  }();
  return dir.path();
}

bool outside_intact(const fs::path& d) {
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(d)) {
    ++entries;
    const auto name = e.path().filename();
    if (name != "hot_ui" && name != "planted") return false;
  }
  std::ifstream meta(d / "planted" / "ota-meta.json");
  return entries <= 2 && meta.good() && fs::exists(d / "planted" / "main.js");
}

void check_descriptor(const ota::HotUiBootDescriptor& desc, const fs::path& hot_ui) {
  if (!desc.active) return;
  if (!ota::is_folder_safe_ui_version(desc.version)) std::abort();
  if (desc.base_url != "weviota://localhost/v" + desc.version) std::abort();
  const fs::path folder = hot_ui / ("v" + desc.version);
  if (fs::weakly_canonical(folder).parent_path() != fs::weakly_canonical(hot_ui)) std::abort();
  if (!ota::is_safe_rel_path(desc.entry_js) || !fs::is_regular_file(folder / desc.entry_js)) std::abort();
  for (const auto& css : desc.css_files)
    if (!ota::is_safe_rel_path(css)) std::abort();
}

WEVI_FUZZ_TARGET(fuzz_hot_ui_state)(const std::uint8_t* bytes, std::size_t size) {
  const fs::path& d = data();
  const fs::path hot_ui = d / "hot_ui";
  std::error_code ec;
  fs::remove_all(hot_ui, ec);
  for (const char* v : {"0.1.8.0066", "0.1.8.0070", "0.1.8.0071"}) install(hot_ui / ("v" + std::string(v)), v);
  write(hot_ui / "state.json", std::string_view(reinterpret_cast<const char*>(bytes), size));

  for (int i = 0; i < 3; ++i) check_descriptor(ota::get_hot_ui_boot_descriptor_inner(d), hot_ui);
  ota::report_hot_ui_boot_failure_inner(d, "0.1.8.0071", "fuzz");
  const auto desc = ota::get_hot_ui_boot_descriptor_inner(d);
  check_descriptor(desc, hot_ui);
  if (desc.active) ota::confirm_hot_ui_healthy_inner(d, desc.version);
  ota::init_hot_ui_on_startup(d);
  check_descriptor(ota::get_hot_ui_boot_descriptor_inner(d), hot_ui);
  if (!outside_intact(d)) std::abort();
  return 0;
}

}  // namespace fuzz_hot_ui_state
