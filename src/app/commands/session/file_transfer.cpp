#include "app/commands/session/file_transfer.hpp"

#include <unistd.h>

#include "app/commands/session/local_files.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"

namespace wevi_zivara_app_lib {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(ZivaraInstallOutcome, "ZivaraInstallOutcome", Positional::No,
                      optional("package_name", &ZivaraInstallOutcome::package_name),
                      required("detail", &ZivaraInstallOutcome::detail),
                      required("instant_dedup_hit", &ZivaraInstallOutcome::instant_dedup_hit))

}  // namespace wevi_zivara_app_lib

namespace wevi_zivara_app_lib::commands {
namespace fs = std::filesystem;

bool saved_in_dir(const fs::path& saved, const fs::path& dir) {
  std::error_code a, b;
  const fs::path where = fs::weakly_canonical(saved.parent_path().empty() ? "." : saved.parent_path(), a);
  const fs::path chosen = fs::weakly_canonical(dir, b);
  return !a && !b && where == chosen;
}

CommandResult<ZivaraInstallOutcome> pull_zivara_file_to_local(const ZivaraAppState& state, std::string host_id,
                                                              std::string target_id, std::string zivara_path,
                                                              std::optional<std::string> local_dir,
                                                              wevi_zivara::client::TransferProgress progress) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const fs::path dir =
      resolve_local_browse_dir(local_dir ? std::string_view(*local_dir) : "@downloads", state.data_dir);
  auto download = (*client)->download_zivara_file_to_dir_with_origin(std::move(target_id), std::move(zivara_path),
                                                                     dir.string(), false, std::move(progress));
  auto saved = co_await std::move(download);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // The name comes from the host: whatever it was, the file stays in the directory the user chose.
  if (!saved_in_dir(saved->local_path, dir)) {
    (void)::unlink(saved->local_path.c_str());
    co_return std::unexpected("refusing a download saved outside " + dir.string() + ": " + saved->local_path);
  }
  co_return ZivaraInstallOutcome{std::nullopt, wevi_proto::unicode::from_utf8_lossy(saved->local_path), false};
}

CommandResult<ZivaraInstallOutcome> push_local_file_to_zivara(const ZivaraAppState& state, std::string host_id,
                                                              std::string target_id, std::string file_path,
                                                              std::optional<std::string> dest_dir,
                                                              wevi_zivara::client::TransferProgress progress) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto upload = (*client)->upload_and_push_file_to(std::move(target_id), std::move(file_path), std::move(dest_dir),
                                                   std::move(progress));
  auto pushed = co_await std::move(upload);
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  co_return ZivaraInstallOutcome{std::nullopt, std::move(pushed->first), pushed->second};
}

}  // namespace wevi_zivara_app_lib::commands
