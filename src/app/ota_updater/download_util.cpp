// The download's small pieces: the address check, the temporary name, the
// header readers, the file digest and the positional write.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "app/ota_updater/download.hpp"
#include "app/ota_updater/file_util.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/rt/unique_fd.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::ota_updater {

namespace {

bool loopback_http(std::string_view url) {
  for (const std::string_view prefix : {std::string_view("http://127.0.0.1"), std::string_view("http://localhost")}) {
    if (!url.starts_with(prefix)) continue;
    const std::string_view rest = url.substr(prefix.size());
    if (rest.empty() || rest.front() == ':' || rest.front() == '/' || rest.front() == '?') return true;
  }
  return false;
}

}  // namespace

bool is_trusted_download_address(std::string_view url, bool allow_loopback_http) {
  if (url.starts_with("https://")) return true;
  return allow_loopback_http && loopback_http(url);
}

// Only the file name changes, so the temporary file stays in the destination's folder and the
// final rename does not cross file systems. replace_extension adds the dot itself, hence the two
// spellings. A name such as ".bundle" counts as having no extension and gets the suffix appended.
std::filesystem::path ota_temporary_path(const std::filesystem::path& destination, std::string_view hex32) {
  std::filesystem::path tmp = destination;
  if (destination.has_extension())
    tmp.replace_extension(fmt::format("part.{}", hex32));
  else
    tmp += fmt::format(".part.{}", hex32);
  return tmp;
}

std::optional<std::uint64_t> parse_content_range_total_len(std::string_view value) {
  const std::string_view v = wevi_proto::unicode::trim_white_space(value);
  const auto slash = v.rfind('/');
  if (slash == v.npos) return std::nullopt;
  std::string_view total = wevi_proto::unicode::trim_white_space(v.substr(slash + 1));
  // from_chars accepts no plus sign, so one is taken off here; a second one still fails the parse.
  if (total.starts_with('+')) total.remove_prefix(1);
  if (total.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), n);
  // The end check refuses trailing text such as "12x", which from_chars alone would read as 12.
  // Overflow arrives through ec.
  if (ec != std::errc() || end != total.data() + total.size() || n == 0) return std::nullopt;
  return n;
}

// A "none" token in a readable value decides at once, even after "bytes" was seen: "bytes, none"
// gives false. Repeated headers are read as one list, and without the header the answer is false.
bool response_supports_byte_ranges(const HttpHeaderList& headers) {
  bool bytes = false;
  for (const auto& [name, value] : headers) {
    if (!detail::iequals(name, "Accept-Ranges")) continue;
    if (!detail::visible_ascii(value)) continue;
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view token = wevi_proto::unicode::trim_white_space(rest.substr(0, comma));
      if (detail::iequals(token, "none")) return false;
      if (detail::iequals(token, "bytes")) bytes = true;
      // Tested after the token was judged, so the last or only token, for which comma is npos,
      // still counts.
      if (comma == rest.npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return bytes;
}

// Takes input of any length; a 32-byte digest gives 64 characters, and the byte 0xAF becomes "af".
std::string hex_lower_32(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::expected<std::pair<std::string, std::uint64_t>, std::string> compute_file_sha256_streaming(
    const std::filesystem::path& path) {
  const std::string& native = path.native();
  // c_str() would end at an embedded NUL and open a different, shorter path.
  if (native.find('\0') != std::string::npos)
    return std::unexpected(fmt::format("读取更新包文件失败: {}", "file name contained an unexpected NUL byte"));
  wevi_zivara::rt::UniqueFd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("读取更新包文件失败: {}", wevi_zivara::vault::system_error_text(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::string("校验更新包读取失败: SHA-256 unavailable"));
  std::vector<std::uint8_t> block(kHashBlockBytes);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0)
      return std::unexpected(fmt::format("校验更新包读取失败: {}", wevi_zivara::vault::system_error_text(errno)));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
    const auto add = static_cast<std::uint64_t>(n);
    // The size stops at the largest value instead of wrapping to a small one that could pass for a
    // real size.
    total = total > UINT64_MAX - add ? UINT64_MAX : total + add;
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return std::pair{hex_lower_32(digest), total};
}

// pwrite leaves the descriptor's shared file position alone, so several writers can fill separate
// ranges through one descriptor.
std::expected<void, std::string> write_slice_at_offset(int fd, std::uint64_t offset,
                                                       std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("写入更新包分片失败: {}", wevi_zivara::vault::system_error_text(errno)));
    }
    // Without this exit a write that accepts nothing would repeat forever.
    if (n == 0) return std::unexpected(std::string("写入更新包分片失败: failed to write whole buffer"));
    // Offset and slice advance together: if 4 of 10 bytes at offset 100 are written, the next call
    // writes the other 6 at 104.
    offset += static_cast<std::uint64_t>(n);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace wevi_zivara_app_lib::ota_updater
