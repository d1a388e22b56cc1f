// The program as the tests build it: the same process entry, with the pages
// of tests/app/startup/dist (which tell the diagnostic log what reached
// them) and a crash guard that only writes each call to standard error.
#include <cstdio>

#include "app/startup/frame.hpp"
#include "proto/policy/runtime_version.hpp"

namespace wevi_zivara_app_lib::context {
const AssetTable& test_frame_assets();  // generated from tests/app/startup/dist
}  // namespace wevi_zivara_app_lib::context

namespace {

class RecordingCrashGuard final : public wevi_zivara_app_lib::startup::ProcessServices {
 public:
  void mark_clean_process_exit(const std::filesystem::path& data_dir) override {
    std::fprintf(stderr, "crash guard: clean exit %s\n", data_dir.c_str());
  }
  std::optional<std::string> pending_crash_report_locale(const std::optional<std::filesystem::path>& file,
                                                         const std::filesystem::path&) override {
    std::fprintf(stderr, "crash guard: report %s\n", file ? file->c_str() : "-");
    return std::nullopt;
  }
};

}  // namespace

int main(int argc, char** argv) {
  wevi_proto::policy::register_native_build_version(wevi_proto::policy::kNativeBuildVersion);
  static RecordingCrashGuard guard;
  wevi_zivara_app_lib::startup::FrameOptions options;
  options.services = &guard;
  options.assets = &wevi_zivara_app_lib::context::test_frame_assets();
  return wevi_zivara_app_lib::startup::run_process(argc, argv, [] { return 2; }, options);
}
