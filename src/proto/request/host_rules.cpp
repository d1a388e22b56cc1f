#include "proto/request/host_rules.hpp"

#include <algorithm>

#include "proto/unicode/utf8.hpp"

namespace wevi_proto::request {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// The first `max_chars` characters (Unicode scalar values) of the text.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < max_chars && at < text.size(); ++n) at += unicode::decode_at(text, at).len;
  return text.substr(0, at);
}

template <class T>
T clamp_to(T v, T lo, T hi) {
  return std::clamp(v, lo, hi);
}

}  // namespace

bool is_safe_upload_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

std::string refusal_code(std::string_view failure_text, std::string_view fallback) {
  const std::string_view text = unicode::trim_white_space(failure_text);
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view head = unicode::trim_white_space(text.substr(0, colon));
    const bool shaped = head.size() >= 3 && head.size() <= 48 && head[0] >= 'A' && head[0] <= 'Z' &&
                        std::all_of(head.begin(), head.end(), [](char c) {
                          return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                        });
    if (shaped) return std::string(head);
  }
  return std::string(fallback);
}

std::string host_client_name(std::string_view client_name) {
  const std::string_view name = unicode::trim_white_space(client_name);
  if (name.empty()) return "Wevi Controller";
  return std::string(first_chars(name, 64));
}

std::string host_client_platform(std::string_view client_platform) {
  return ascii_lowered(unicode::trim_white_space(client_platform));
}

bool may_sign_out_host_account(std::string_view normalized_platform) {
  return normalized_platform == "android" || normalized_platform == "ios";
}

bool wants_trust(std::optional<bool> hello_choice, std::optional<bool> submit_choice) {
  return submit_choice.value_or(hello_choice.value_or(true));
}

std::uint32_t applied_stream_fps(std::uint32_t max_fps) { return max_fps == 0 ? 1 : max_fps; }

std::chrono::microseconds frame_interval(std::uint32_t fps) {
  const auto per_frame = std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(fps, 1));
  return std::max(per_frame, std::chrono::microseconds(4500));
}

StreamCodecChoice choose_stream_codecs(const std::vector<wire::VideoFrameCodec>& accepted) {
  auto has = [&](wire::VideoFrameCodec c) { return std::find(accepted.begin(), accepted.end(), c) != accepted.end(); };
  StreamCodecChoice out;
  out.hevc = has(wire::VideoFrameCodec::HevcAnnexB);
  out.h264 = out.hevc || has(wire::VideoFrameCodec::H264AnnexB);
  return out;
}

std::optional<std::uint32_t> stream_height_cap(std::optional<std::uint32_t> max_height_px) {
  if (!max_height_px || *max_height_px == 0) return std::nullopt;
  return clamp_to<std::uint32_t>(*max_height_px, 720, 2160);
}

std::optional<std::uint64_t> stream_bitrate_bps(std::optional<std::uint32_t> bitrate_kbps) {
  if (!bitrate_kbps || *bitrate_kbps == 0) return std::nullopt;
  return clamp_to<std::uint64_t>(std::uint64_t{*bitrate_kbps} * 1000, 100'000, 60'000'000);
}

std::uint32_t thumbnail_width(std::uint32_t max_width) { return clamp_to<std::uint32_t>(max_width, 120, 2560); }

UiTreeLimits ui_tree_limits(std::uint8_t max_depth, std::uint16_t max_nodes) {
  UiTreeLimits out;
  out.depth = max_depth == 0 ? 8 : std::min<std::uint8_t>(max_depth, 12);
  out.nodes = max_nodes == 0 ? 128 : clamp_to<std::uint16_t>(max_nodes, 8, 256);
  return out;
}

bool is_file_transfer(const std::optional<std::string>& transfer_kind) {
  return transfer_kind && ascii_lowered(unicode::trim_white_space(*transfer_kind)) == "file";
}

std::string staged_extension(std::string_view file_name, bool file_transfer) {
  if (!file_transfer) return ascii_lowered(file_name).ends_with(".apks") ? "apks" : "apk";
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "bin";
  std::string ext;
  for (const char c : file_name.substr(dot + 1))
    if (is_ascii_alnum(c) && ext.size() < 12) ext.push_back(c);
  return ext.empty() ? "bin" : ext;
}

std::optional<std::string> normalize_sha256(std::string_view sha256) {
  std::string out;
  for (char c : sha256)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) out.push_back(ascii_lower(c));
  if (out.size() != 64) return std::nullopt;
  return out;
}

bool upload_chunk_fits(std::uint64_t offset, std::uint64_t length, std::uint64_t total_bytes) {
  const std::uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
  return length <= kMaxUploadChunkBytes && end <= total_bytes;
}

std::uint32_t download_chunk_length(std::uint32_t length) {
  return clamp_to<std::uint32_t>(length, 1, static_cast<std::uint32_t>(kMaxDownloadChunkBytes));
}

bool download_chunk_eof(std::uint64_t offset, std::uint64_t bytes_read, std::uint64_t file_size) {
  return bytes_read == 0 || bytes_read >= file_size || offset >= file_size - bytes_read;
}

std::uint16_t terminal_cols(std::uint16_t cols) { return clamp_to<std::uint16_t>(cols, 20, 400); }
std::uint16_t terminal_rows(std::uint16_t rows) { return clamp_to<std::uint16_t>(rows, 6, 200); }

std::optional<TerminalSize> attach_terminal_size(std::uint16_t cols, std::uint16_t rows) {
  if (cols == 0 || rows == 0) return std::nullopt;
  return TerminalSize{terminal_cols(cols), terminal_rows(rows)};
}

std::optional<std::string> terminal_title(const std::optional<std::string>& title, std::size_t max_chars) {
  if (!title) return std::nullopt;
  const std::string_view t = unicode::trim_white_space(*title);
  if (t.empty()) return std::nullopt;
  return std::string(first_chars(t, max_chars));
}

bool is_direct_exec(const ExecCommand& cmd) {
  if (!cmd.args.empty()) return true;
  if (!cmd.shell) return false;
  const std::string shell = ascii_lowered(unicode::trim_white_space(*cmd.shell));
  return shell == "direct" || shell == "none";
}

std::uint64_t exec_timeout_ms(std::optional<std::uint64_t> timeout_ms) {
  return timeout_ms ? clamp_to<std::uint64_t>(*timeout_ms, 200, 300'000) : 30'000;
}

std::uint32_t exec_max_output_bytes(std::optional<std::uint32_t> max_output) {
  return max_output ? clamp_to<std::uint32_t>(*max_output, 4096, 2'097'152) : 262'144;
}

bool loopback_port_allowed(std::uint16_t port) { return port >= 1024; }

std::uint32_t loopback_ttl_secs(std::optional<std::uint32_t> ttl_secs) {
  return ttl_secs ? clamp_to<std::uint32_t>(*ttl_secs, 5, 180) : 180;
}

std::optional<std::string> tcp_tunnel_host(std::string_view zivara_host) {
  std::string_view h = unicode::trim_white_space(zivara_host);
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  if (h.empty()) return std::nullopt;
  return std::string(h);
}

}  // namespace wevi_proto::request
