// How a host reads the values of requests: identifier rules, clamps and
// defaults. Pure functions; the host session server and the controller call
// them so both ends agree on what a field means.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/request/exec_params.hpp"
#include "proto/wire/video_codec.hpp"

namespace wevi_proto::request {

// ---- names and refusals

// Controller-chosen names of session-scoped transfers ("upload_id",
// "transfer_id", "tunnel_id"): 1 to 64 characters, each an ASCII letter,
// digit, '-' or '_'.
bool is_safe_upload_id(std::string_view id);

// The "code" of an "error" answer to a failed host operation: the failure
// text's leading code (trimmed, up to its first colon, trimmed again, 3 to 48
// characters, an upper-case ASCII letter first, then upper-case letters,
// digits and '_'), else `fallback`.
std::string refusal_code(std::string_view failure_text, std::string_view fallback);

// ---- session opening

// The controller's name on the host: trimmed, at most 64 characters,
// "Wevi Controller" when blank.
std::string host_client_name(std::string_view client_name);
// The platform word: trimmed, ASCII letters lower-cased.
std::string host_client_platform(std::string_view client_platform);
// "sign_out_host_account" is served only for phone controllers.
bool may_sign_out_host_account(std::string_view normalized_platform);
// Whether to remember a controller admitted by PIN: the submit_auth choice
// when given, else the hello's; none means yes.
bool wants_trust(std::optional<bool> hello_choice, std::optional<bool> submit_choice);

// ---- streams and captures

// The frame rate a host applies for "subscribe_stream" (1 for 0).
std::uint32_t applied_stream_fps(std::uint32_t max_fps);
// Frame pacing: one frame every 1 s / fps, never closer than 4500 us.
std::chrono::microseconds frame_interval(std::uint32_t fps);
struct StreamCodecChoice {
  bool h264 = false;  // switch the target to its encoded stream
  bool hevc = false;  // and prefer HEVC
};
StreamCodecChoice choose_stream_codecs(const std::vector<wire::VideoFrameCodec>& accepted);
// "max_height_px": none or 0 leaves it to the preset; else 720..2160.
std::optional<std::uint32_t> stream_height_cap(std::optional<std::uint32_t> max_height_px);
// "bitrate_kbps" in bit/s: none or 0 leaves it to the preset; else
// kbps * 1000 held to 100,000..60,000,000.
std::optional<std::uint64_t> stream_bitrate_bps(std::optional<std::uint32_t> bitrate_kbps);
// "capture_thumbnail" width, 120..2560 pixels.
std::uint32_t thumbnail_width(std::uint32_t max_width);
struct UiTreeLimits {
  std::uint8_t depth = 0;
  std::uint16_t nodes = 0;
};
// "inspect_ui_tree": depth 8 for 0, else at most 12; nodes 128 for 0, else 8..256.
UiTreeLimits ui_tree_limits(std::uint8_t max_depth, std::uint16_t max_nodes);

// ---- uploads and downloads

inline constexpr std::uint64_t kMaxUploadChunkBytes = 2'097'152;
inline constexpr std::uint64_t kMaxDownloadChunkBytes = 2'097'152;
inline constexpr std::uint64_t kMaxDownloadBytes = 17'179'869'184;  // 16 GiB, accepted
inline constexpr std::size_t kMaxOpenTransfers = 8;                 // uploads, and downloads, per session

// "transfer_kind": trimmed and lower-cased "file" is a plain file; none,
// blank and anything else are a package.
bool is_file_transfer(const std::optional<std::string>& transfer_kind);
// The extension of the staged file: "apks" or "apk" for a package (by the
// file name's ending, letters compared without regard to case); for a plain
// file the first 12 ASCII letters and digits of the file name's extension
// (the rest dropped, case kept), else "bin": the name comes from the peer, and
// nothing but letters and digits of it reaches the staging folder's paths.
std::string staged_extension(std::string_view file_name, bool file_transfer);
// "sha256": its hexadecimal digits lower-cased, when there are exactly 64.
std::optional<std::string> normalize_sha256(std::string_view sha256);
// A chunk of `length` decoded bytes at `offset` fits an upload of
// `total_bytes` (the end saturating at 2^64 - 1) and the per-chunk cap.
bool upload_chunk_fits(std::uint64_t offset, std::uint64_t length, std::uint64_t total_bytes);
// "download_file_chunk" length, 1..2 MiB.
std::uint32_t download_chunk_length(std::uint32_t length);
// A chunk ends the download when it read nothing or reaches the size.
bool download_chunk_eof(std::uint64_t offset, std::uint64_t bytes_read, std::uint64_t file_size);

// ---- terminals

std::uint16_t terminal_cols(std::uint16_t cols);  // 20..400
std::uint16_t terminal_rows(std::uint16_t rows);  // 6..200
struct TerminalSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
// "attach_terminal": a 0 in either leaves the size as it is (none).
std::optional<TerminalSize> attach_terminal_size(std::uint16_t cols, std::uint16_t rows);
// A terminal title as the host keeps it: trimmed and cut to `max_chars`
// characters; none when blank. "open_terminal" keeps any length,
// "rename_terminal" at most 64.
std::optional<std::string> terminal_title(const std::optional<std::string>& title,
                                          std::size_t max_chars = std::string::npos);
inline constexpr std::size_t kRenameTitleChars = 64;

// ---- command execution and tunnels

// Direct mode: arguments given, or a shell of "direct" or "none" (trimmed,
// any letter case). Otherwise the command line goes to a shell.
bool is_direct_exec(const ExecCommand& cmd);
std::uint64_t exec_timeout_ms(std::optional<std::uint64_t> timeout_ms);        // 200..300,000; 30,000
std::uint32_t exec_max_output_bytes(std::optional<std::uint32_t> max_output);  // 4 KiB..2 MiB; 256 KiB
bool loopback_port_allowed(std::uint16_t port);                                // 1024..65535
std::uint32_t loopback_ttl_secs(std::optional<std::uint32_t> ttl_secs);        // 5..180; 180
inline constexpr std::size_t kMaxLoopbackWriteBytes = 65'536;                  // decoded
inline constexpr std::size_t kMaxLoopbackWriteText = 98'304;                   // base64 text
inline constexpr std::size_t kMaxLoopbackDataEventBytes = 16'384;
// "zivara_host" to dial: trimmed, then leading '[' and trailing ']' removed
// (a bracketed IPv6 literal); none when nothing is left.
std::optional<std::string> tcp_tunnel_host(std::string_view zivara_host);

}  // namespace wevi_proto::request
