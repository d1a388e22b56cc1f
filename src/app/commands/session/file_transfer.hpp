// The two directions of file transfer with a connected host's target: a pull
// into a local directory and a push into a directory on the target. Each
// looks the host's client up with `get_client` and runs one chunked transfer
// of the client, returning when the whole file has been moved or the
// operation failed (its error text passed on unchanged).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/state/app_state.hpp"
#include "proto/json/decl.hpp"
#include "zivara/client/remote_ops.hpp"

namespace wevi_zivara_app_lib {

// The outcome of a pull, a push or a package installation.
struct ZivaraInstallOutcome {
  std::optional<std::string> package_name;  // written as null when absent
  std::string detail;
  bool instant_dedup_hit = false;
  friend bool operator==(const ZivaraInstallOutcome&, const ZivaraInstallOutcome&) = default;
};
WEVI_JSON_RECORD(ZivaraInstallOutcome);

}  // namespace wevi_zivara_app_lib

namespace wevi_zivara_app_lib::commands {

template <class T>
using CommandResult = asio::awaitable<std::expected<T, std::string>>;

// The saved file lies directly in `dir`, both resolved through links.
bool saved_in_dir(const std::filesystem::path& saved, const std::filesystem::path& dir);

// Saves the target's file into the browse directory `local_dir` names
// ("@downloads" when absent; created when missing); `detail` is the saved
// path. A saved path outside that directory is removed and refused.
// `progress` hears (bytes done, bytes in all) as the transfer goes.
CommandResult<ZivaraInstallOutcome> pull_zivara_file_to_local(const ZivaraAppState& state, std::string host_id,
                                                              std::string target_id, std::string zivara_path,
                                                              std::optional<std::string> local_dir,
                                                              wevi_zivara::client::TransferProgress progress = {});

// Uploads the local file (path unchanged) into `dest_dir` on the target (the
// host's default destination when absent); `detail` is the host's commit
// text, `instant_dedup_hit` set when no chunk had to be sent.
CommandResult<ZivaraInstallOutcome> push_local_file_to_zivara(const ZivaraAppState& state, std::string host_id,
                                                              std::string target_id, std::string file_path,
                                                              std::optional<std::string> dest_dir,
                                                              wevi_zivara::client::TransferProgress progress = {});

}  // namespace wevi_zivara_app_lib::commands
