// update_fixture <record.json> <authority key hex> <data dir>: verify, download and apply a
// core patch as the update command does, printing every progress event as a line.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "app/ota_updater/authority.hpp"
#include "app/ota_updater/core_patch.hpp"
#include "app/ota_updater/download.hpp"
#include "app/ota_updater/progress.hpp"
#include "proto/json/record.hpp"

namespace ota = wevi_zivara_app_lib::ota_updater;

namespace {

// Held for a whole line with its newline and flush, so lines printed from different threads cannot
// mix.
std::mutex out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Into a pipe stdout is block-buffered: without the flush a reader would get the events only at
  // exit, and would lose them if a signal ended the process.
  std::fflush(stdout);
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// Exit status: 0 once the patch is applied, 1 when a step failed (after an error event), 2 for a
// wrong argument count.
int main(int argc, char** argv) {
  // Started as the relaunched program of an applied patch (this fixture standing in for a
  // program too large to be a core patch): runs until ended by a signal.
  if (argc == 2 && std::string_view(argv[1]) == ota::kOtaRelaunchFlag) {
    // pause returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: update_fixture <record.json> <authority key hex> <data dir>\n");
    return 2;
  }
  auto app = std::make_shared<ota::OtaAppHandle>();
  // The event's name is dropped; only its payload becomes a line.
  app->emit = [](std::string_view, const std::string& payload) { print_line(payload); };
  app->allow_exit = [] {};
  // Prints the request and returns, so the process goes on and main still picks the exit status:
  // code 0 gives {"event":"exit","code":0}.
  app->request_exit = [](int code) { print_line("{\"event\":\"exit\",\"code\":" + std::to_string(code) + "}"); };
  std::ifstream in(argv[1], std::ios::binary);
  // A file that cannot be opened gives empty text here, not an error. The parentheses round the
  // first iterator keep this from being parsed as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto record = wevi_proto::json::read_text<wevi_proto::cloud::SignedClientOtaArtifact>(text);
  const std::filesystem::path data_dir = argv[3];
  const auto fail = [&](const std::string& version, const std::string& why) {
    ota::emit_app_update_progress(app.get(), ota::kStageError, version, 0, 0, 0, why);
    return 1;
  };
  if (!record) return fail("", "unreadable record");
  const std::string& version = record->version;
  // Comes before any use of the record's URL, hash, size or version, the last of which becomes
  // part of a file name below.
  if (auto ok = ota::verify_ota_artifact(*record, wevi_proto::cloud::OtaArtifactKind::CorePatch,
                                         std::string_view(argv[2]), now_ms(), true);
      !ok)
    return fail(version, ok.error());
  ota::OtaDownloadSettings settings;
  settings.allow_loopback_http = true;
  settings.connect_timeout = std::chrono::milliseconds(2000);
  settings.read_timeout = std::chrono::milliseconds(2000);
  settings.probe_timeout = std::chrono::milliseconds(2000);
  settings.direct_probe_timeout = std::chrono::milliseconds(2000);
  auto progress = std::make_shared<const ota::OtaProgressFn>(
      ota::downloading_progress(app, version, ota::kDetailDownloadingCorePatch));
  // Version 1.2.3 is stored as updates/core-1.2.3.bin.gz under the data directory.
  const auto patch = ota::download_verified_ota_artifact_blocking(
      record->download_url, record->sha256_hex, data_dir / "updates" / ("core-" + version + ".bin.gz"),
      record->file_size_bytes, progress, settings);
  if (!patch) return fail(version, patch.error());
  const std::uint64_t size = record->file_size_bytes;
  ota::emit_app_update_progress(app.get(), ota::kStageVerifying, version, size, size, 0, ota::kDetailVerified);
  // Sent before the call, so a failed apply shows as an applying line followed by an error line.
  ota::emit_app_update_progress(app.get(), ota::kStageApplying, version, size, size, 0, ota::kDetailApplyingCorePatch);
  if (auto applied = ota::apply_linux_core_patch_in_place(app.get(), data_dir, *patch, version); !applied)
    return fail(version, applied.error());
  return 0;
}
