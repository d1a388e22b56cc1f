#include "app/startup/process_services.hpp"

#include "app/ota_updater/core_patch.hpp"
#include "app/ota_updater/hot_ui_store.hpp"
#include "app/ota_updater/ui_prefetch.hpp"
#include "proto/crash/hooks.hpp"
#include "proto/crash/pending.hpp"
#include "proto/crash/signals.hpp"
#include "proto/crash/watchdog.hpp"

namespace wevi_zivara_app_lib::startup {
namespace {

namespace crash = wevi_proto::crash;

class CrashGuardServices final : public ProcessServices {
 public:
  void cleanup_stale_old_executables() override { ota_updater::cleanup_stale_old_executables(); }
  void init_hot_ui_on_startup(const std::filesystem::path& data_dir) override {
    ota_updater::init_hot_ui_on_startup(data_dir);
  }
  void spawn_background_ui_ota_prefetch(std::string_view base_url, const std::filesystem::path& data_dir,
                                        std::string_view platform) override {
    ota_updater::spawn_background_ui_ota_prefetch(base_url, data_dir, platform);
  }
  void run_crash_watchdog_blocking(std::uint32_t parent_pid, const std::string& path) override {
    crash::run_crash_watchdog_blocking(parent_pid, path);
  }
  std::optional<std::filesystem::path> init_in_process_crash_hooks(std::string_view product, std::string_view version,
                                                                   const std::filesystem::path& data_dir) override {
    return crash::init_in_process_crash_hooks(product, version, data_dir);
  }
  void spawn_detached_crash_watchdog(const std::filesystem::path& path) override {
    crash::spawn_detached_crash_watchdog(path);
  }
  void mark_clean_process_exit(const std::filesystem::path& data_dir) override {
    crash::mark_clean_process_exit(data_dir);
  }
  std::optional<std::string> pending_crash_report_locale(const std::optional<std::filesystem::path>& file,
                                                         const std::filesystem::path& data_dir) override {
    const auto report = crash::load_pending_crash_report(file, data_dir);
    return report ? report->env_preview.locale : std::nullopt;
  }
  void set_graceful_exit_wakeup(int fd) override { crash::set_graceful_exit_wakeup_fd(fd); }
  void finish_graceful_exit() override { crash::finish_graceful_exit(); }
};

}  // namespace

ProcessServices& program_process_services() {
  static CrashGuardServices services;
  return services;
}

}  // namespace wevi_zivara_app_lib::startup
