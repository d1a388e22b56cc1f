// The verified download of one signed update artifact (a full installer, a
// Linux core patch or a hot UI bundle). Every caller follows one order:
//   1. the key from resolve_trusted_authority_pubkey (authority.hpp);
//   2. the record checked with SignedClientOtaArtifact::verify_with_authority_pubkey
//      (verify_ota_artifact does both);
//   3. download_verified_ota_artifact_with_progress with the record's address,
//      digest and size, a destination in the data directory's "updates"
//      folder and a progress callback that reports the stage "downloading".
//
// The bytes go to a sibling temporary file ("<stem>.part.<32 hex digits>")
// and become the destination by rename only once their SHA-256 digest equals
// the expected one; the old destination is removed just before that rename.
// Every failure removes the temporary file (the one exception: a failed hash
// of a finished parallel download, left to the sweep). An interrupted
// transfer starts again from zero; a destination that already holds the
// right bytes is reused without any request.
//
// Large artifacts (a Content-Range total of 2 MiB and more, within the
// announced size) come over four parallel range requests into a file whose
// length is set first; everything else, and the one retry of a failed
// parallel download, as one stream hashed while it arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/ota_updater/progress.hpp"
#include "proto/account_ota/ota_artifact.hpp"

namespace wevi_zivara_app_lib::ota_updater {

inline constexpr std::uint64_t kParallelThresholdBytes = 2 * 1024 * 1024;
inline constexpr std::uint64_t kMinArtifactBytes = 128;
inline constexpr std::size_t kWriteBufferCapacity = 320 * 1024;
inline constexpr std::size_t kWriteFlushBytes = 256 * 1024;
inline constexpr std::size_t kHashBlockBytes = 512 * 1024;
inline constexpr std::uint64_t kStallBytesPerSecond = 1024;

inline constexpr std::string_view kUntrustedAddress = "更新安装包必须使用受信任的 HTTPS 地址";
inline constexpr std::string_view kBadDigest = "OTA_BAD_DIGEST: the expected SHA-256 digest must be 64 hex digits";
inline constexpr std::string_view kTooLarge = "OTA_TOO_LARGE: download exceeds the announced size";
inline constexpr std::string_view kTooSmall = "下载的更新包体积异常过小";

// Limits of one download; the defaults are the program's. Tests shorten the
// times and admit their loopback server.
struct OtaDownloadSettings {
  std::chrono::milliseconds connect_timeout{8000};
  // A transfer slower than kStallBytesPerSecond for this long ends with its
  // download error.
  std::chrono::milliseconds read_timeout{45000};
  // The wait for the probe's response head, through the environment's
  // proxies, and then directly.
  std::chrono::milliseconds probe_timeout{4500};
  std::chrono::milliseconds direct_probe_timeout{6000};
  // Admits http://127.0.0.1 and http://localhost addresses, first and after
  // redirects (a local test server); otherwise only https is followed.
  bool allow_loopback_http = false;
};

// The address check of the first step: "https://" exactly, or, with
// `allow_loopback_http`, "http://127.0.0.1" / "http://localhost" with the
// host ending there (":", "/", "?" or the end). `url` is already trimmed.
bool is_trusted_download_address(std::string_view url, bool allow_loopback_http);

// The whole download: the destination path, or an error text (the texts
// above, or those of the HTTP client and the file steps). `max_bytes` is the
// verified record's file_size_bytes: a body beyond it fails with kTooLarge.
// The digest must be 64 hex digits (letter case and surrounding blanks do not
// matter), else kBadDigest before any file is touched. Runs the blocking
// work on the runtime's blocking pool; the caller resumes on its executor.
// A cancelled caller resumes at once; the transfer then runs to its end and
// its result is dropped.
asio::awaitable<std::expected<std::filesystem::path, std::string>> download_verified_ota_artifact_with_progress(
    std::string url, std::string expected_sha256_hex, std::filesystem::path destination, std::uint64_t max_bytes,
    OtaProgressFn progress, OtaDownloadSettings settings = {});

// The same with the callback already shared.
asio::awaitable<std::expected<std::filesystem::path, std::string>> download_verified_ota_artifact_unboxed(
    std::string url, std::string expected_sha256_hex, std::filesystem::path destination, std::uint64_t max_bytes,
    SharedOtaProgress progress, OtaDownloadSettings settings = {});

// A verified record's artifact: its address, digest and size.
asio::awaitable<std::expected<std::filesystem::path, std::string>> download_ota_artifact(
    wevi_proto::cloud::SignedClientOtaArtifact artifact, std::filesystem::path destination, OtaProgressFn progress,
    OtaDownloadSettings settings = {});

// The download on the calling thread (which it blocks until the end); the
// awaitable forms run this on the blocking pool.
std::expected<std::filesystem::path, std::string> download_verified_ota_artifact_blocking(
    std::string_view url, std::string_view expected_sha256_hex, const std::filesystem::path& destination,
    std::uint64_t max_bytes, const SharedOtaProgress& progress, const OtaDownloadSettings& settings);

// The temporary sibling of `destination`: its extension replaced by
// "part.<hex32>" (foo.tar.gz -> foo.tar.part.<hex32>), or ".part.<hex32>"
// appended when it has none.
std::filesystem::path ota_temporary_path(const std::filesystem::path& destination, std::string_view hex32);

// Response headers as received: (name, value), in order, names in any case.
using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// The total of a Content-Range value ("bytes 0-0/12345" -> 12345): the part
// after the last "/", trimmed, a decimal u64 with an optional "+". None for
// no "/", "*", an empty part, a non-digit, an overflow or 0.
std::optional<std::uint64_t> parse_content_range_total_len(std::string_view value);

// True when an Accept-Ranges value lists "bytes" (any case) and no "none"
// comes first; values with bytes outside tab and 32..126 are skipped.
bool response_supports_byte_ranges(const HttpHeaderList& headers);

// Two lower-case hex digits per byte, high nibble first.
std::string hex_lower_32(std::span<const std::uint8_t> bytes);

// (lower-case hex SHA-256, size in bytes) of the file, read in 512 KiB
// blocks. Blocking.
std::expected<std::pair<std::string, std::uint64_t>, std::string> compute_file_sha256_streaming(
    const std::filesystem::path& path);

// pwrite of the whole slice at `offset` (signals retried, short writes
// continued). Blocking.
std::expected<void, std::string> write_slice_at_offset(int fd, std::uint64_t offset,
                                                       std::span<const std::uint8_t> bytes);

}  // namespace wevi_zivara_app_lib::ota_updater
