// Calls are made first and awaited after (g++ 12 co_await temporaries).
#include "app/commands/session/exec_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "proto/json/record.hpp"
#include "zivara/client/client.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/vault_stores/key_text.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara::pty {

WEVI_JSON_RECORD_IMPL(ExecCommandOutcome, "ExecCommandOutcome", wevi_proto::json::Positional::No,
                      wevi_proto::json::optional("exit_code", &ExecCommandOutcome::exit_code),
                      wevi_proto::json::required("timed_out", &ExecCommandOutcome::timed_out),
                      wevi_proto::json::required("stdout", &ExecCommandOutcome::stdout_text),
                      wevi_proto::json::required("stderr", &ExecCommandOutcome::stderr_text),
                      wevi_proto::json::required("truncated", &ExecCommandOutcome::truncated),
                      wevi_proto::json::required("duration_ms", &ExecCommandOutcome::duration_ms))

}  // namespace wevi_zivara::pty

namespace wevi_zivara_app_lib::commands {
namespace {

constexpr std::array<std::string_view, 5> kPasteExtensions = {"png", "jpg", "jpeg", "gif", "webp"};
constexpr std::string_view kDefaultPasteExtension = "png";
constexpr std::string_view kPasteSizeText = "pasted image must be between 1 B and 24 MiB";

// Writes the image into a new file of its own (never one that is there,
// never through a link); the empty text or the system's failure text.
std::string stage_pasted_image(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return wevi_zivara::vault::system_error_text(errno);
  std::string failure = wevi_zivara::vault::write_all_and_sync(fd, bytes);
  ::close(fd);
  if (!failure.empty()) ::unlink(path.c_str());
  return failure;
}

// The staged file goes however the paste ends, its task destroyed included.
struct StagedImageRemoval {
  std::filesystem::path path;
  ~StagedImageRemoval() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

}  // namespace

CommandResult<wevi_zivara::pty::ExecCommandOutcome> exec_zivara_command(const ZivaraAppState& state,
                                                                        ExecCommandArgs args) {
  auto client = get_client(state, args.host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op =
      (*client)->exec_command_ext(std::move(args.target_id), std::move(args.command), {}, std::nullopt,
                                  std::move(args.shell), std::move(args.cwd), {}, args.timeout_ms, std::nullopt, false);
  auto result = co_await std::move(op);
  if (!result) co_return std::unexpected(std::move(result.error()));
  wevi_zivara::pty::ExecCommandOutcome out;
  out.exit_code = result->exit_code;
  out.timed_out = result->timed_out;
  out.stdout_text = std::move(result->stdout_text);
  out.stderr_text = std::move(result->stderr_text);
  out.truncated = result->truncated;
  out.duration_ms = result->duration_ms;
  co_return out;
}

std::string pasted_image_extension(std::optional<std::string_view> file_name) {
  if (!file_name) return std::string(kDefaultPasteExtension);
  std::string_view last = *file_name;
  if (const auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  const auto dot = last.rfind('.');
  // No full stop, or only a leading one (".png"): no extension.
  if (dot == std::string_view::npos || dot == 0) return std::string(kDefaultPasteExtension);
  const std::string_view ext = last.substr(dot + 1);
  // The accepted names are ASCII, so a text that is not UTF-8 never matches.
  if (std::ranges::find(kPasteExtensions, wevi_zivara::vault_stores::ascii_lower(ext)) == kPasteExtensions.end())
    return std::string(kDefaultPasteExtension);
  return std::string(ext);
}

std::filesystem::path paste_staging_dir(const std::filesystem::path& data_dir) {
  return data_dir / "staging" / "paste_tmp";
}

std::string paste_path_for_shell(std::string_view placed, std::string_view host_platform) {
  if (!placed.starts_with("/Downloads/")) return std::string(placed);
  if (wevi_zivara::vault_stores::ascii_lower(host_platform).find("win") == std::string::npos)
    return "~" + std::string(placed);
  std::string out = "%USERPROFILE%" + std::string(placed);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

CommandResult<std::string> paste_image_to_zivara_terminal(const ZivaraAppState& state, std::string host_id,
                                                          std::string target_id, std::optional<std::string> file_name,
                                                          std::string image_base64) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto image = wevi_zivara::ws::base64_decode(image_base64);
  if (!image) co_return std::unexpected(std::string("invalid base64 image data"));
  if (image->empty() || image->size() > kMaxPastedImageBytes) co_return std::unexpected(std::string(kPasteSizeText));

  // A random name, so that two pastes at once never share a staged file.
  const auto dir = paste_staging_dir(state.data_dir);
  const auto staged =
      dir / ("wevi-paste-" + wevi_zivara::vault::random_uuid_hex() + "." + pasted_image_extension(file_name));
  // A failure to make the directory shows in the write that follows.
  (void)wevi_zivara::vault::create_private_dirs(dir);
  if (auto failure = stage_pasted_image(staged, *image); !failure.empty())
    co_return std::unexpected("unable to stage pasted image: " + failure);
  const StagedImageRemoval removal{staged};
  image.reset();  // the upload reads the file

  auto op = (*client)->upload_and_push_file_to(std::move(target_id), staged.string(), std::string(kPasteRemoteDir));
  auto placed = co_await std::move(op);
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  co_return paste_path_for_shell(placed->first, (*client)->identity.host_platform);
}

}  // namespace wevi_zivara_app_lib::commands
