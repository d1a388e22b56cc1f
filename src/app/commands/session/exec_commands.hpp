// One command run on a host's target without a terminal, and an image pasted
// into a terminal view placed as a file on the target. Both look the host's
// client up with `get_client` first and run on the asynchronous runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/session/terminal_commands.hpp"
#include "proto/json/decl.hpp"
#include "zivara/pty/exec.hpp"

namespace wevi_zivara::pty {
// The outcome as the UI reads it: "exit_code" (null when the host reported
// none), "timed_out", "stdout", "stderr", "truncated", "duration_ms".
WEVI_JSON_RECORD(ExecCommandOutcome);
}  // namespace wevi_zivara::pty

namespace wevi_zivara_app_lib::commands {

struct ExecCommandArgs {
  std::string host_id;
  std::string target_id;
  std::string command;
  std::optional<std::string> shell;  // absent: the host's login shell
  std::optional<std::string> cwd;    // absent: the host's default
  // Absent: the host's default limit. The reply is awaited for its whole
  // seconds within 2..302 plus 8 (38 s without it).
  std::optional<std::uint64_t> timeout_ms;
};
// The host's outcome unchanged; a command stopped at its time-out is no failure.
CommandResult<wevi_zivara::pty::ExecCommandOutcome> exec_zivara_command(const ZivaraAppState& state,
                                                                        ExecCommandArgs args);

// Where pasted images go on the target, and their size bounds (decoded bytes).
inline constexpr std::string_view kPasteRemoteDir = "/Downloads/WeviShare/.wevi-paste";
inline constexpr std::size_t kMaxPastedImageBytes = 25'165'824;

// The extension of the staged file: that of the last "/" component of
// `file_name` when it is one of png, jpg, jpeg, gif, webp in any case (kept
// as written), else "png".
std::string pasted_image_extension(std::optional<std::string_view> file_name);
// The local staging directory: <data dir>/staging/paste_tmp.
std::filesystem::path paste_staging_dir(const std::filesystem::path& data_dir);
// The placed path as the target's shell reads it: "/Downloads/..." becomes
// "~/Downloads/...", or "%USERPROFILE%\Downloads\..." on a host whose
// platform names Windows; any other path unchanged.
std::string paste_path_for_shell(std::string_view placed, std::string_view host_platform);

// Decodes the image (lenient base64), checks 1 B..24 MiB, stages it as
// "wevi-paste-<random UUID>.<ext>" (directory 0700, file 0600), uploads it
// into kPasteRemoteDir and deletes the staged file whatever the upload's
// outcome. The placed path for the shell.
CommandResult<std::string> paste_image_to_zivara_terminal(const ZivaraAppState& state, std::string host_id,
                                                          std::string target_id, std::optional<std::string> file_name,
                                                          std::string image_base64);

}  // namespace wevi_zivara_app_lib::commands
