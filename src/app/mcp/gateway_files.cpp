#include "app/mcp/gateway_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "proto/diag/diag.hpp"
#include "proto/private_file/private_file.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/migrate_lock.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

namespace {

namespace uni = wevi_proto::unicode;
namespace vault = wevi_zivara::vault;

std::optional<std::string> read_gateway_file(const std::filesystem::path& path) {
  auto text = vault::read_whole_text(path);
  if (!text || !uni::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// The token file by the rule for secrets: what it refuses is reported (a WARN line when
// `report`) and a new token takes its place, as it does for an unusable one.
std::optional<std::string> stored_mcp_token(const std::filesystem::path& data_dir, bool report) {
  const std::filesystem::path path = data_dir / kMcpTokenFileName;
  auto refused = [&](std::string_view why) -> std::optional<std::string> {
    if (!report) return std::nullopt;
    const std::string text = fmt::format(
        "token file not used: {}; a new token replaces it, so local MCP clients must take the new one "
        "(wevi mcp config --http)",
        why);
    wevi_proto::diag::record_diag(wevi_proto::diag::DiagLevel::Warn, "mcp.gateway", text);
    // The command line starts no diagnostic log: its user reads this on standard error.
    std::fprintf(stderr, "%s\n", text.c_str());
    return std::nullopt;
  };
  auto opened = wevi_proto::private_file::open_private_file(path, O_RDONLY);
  if (!opened) return opened.error().err == ENOENT ? std::nullopt : refused(opened.error().text);
  const auto text = wevi_proto::private_file::read_to_end(opened->fd);
  ::close(opened->fd);
  if (!text || !uni::is_valid_utf8(*text)) return std::nullopt;
  return usable_mcp_token(*text);
}

}  // namespace

std::optional<std::string> usable_mcp_token(std::string_view text) {
  const std::string_view token = uni::trim_white_space(text);
  if (token.size() < 32) return std::nullopt;
  for (const char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  return std::string(token);
}

std::string read_or_create_mcp_token(const std::filesystem::path& data_dir) {
  if (auto token = stored_mcp_token(data_dir, false)) return *token;
  auto read_or_make = [&] {
    if (auto token = stored_mcp_token(data_dir, true)) return *token;
    std::string token = vault::random_uuid_hex() + vault::random_uuid_hex();
    (void)vault::atomic_write_bytes(data_dir / kMcpTokenFileName,
                                    vault::ByteView(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
    return token;
  };
  // A lock still held after its whole wait leaves the token to be made
  // without it: the gateway needs one to start.
  auto locked = vault::with_migrate_lock(data_dir, read_or_make);
  return locked ? *locked : read_or_make();
}

std::optional<std::uint16_t> stored_mcp_port(const std::filesystem::path& data_dir) {
  const auto text = read_gateway_file(data_dir / kMcpPortFileName);
  if (!text) return std::nullopt;
  std::string_view digits = uni::trim_white_space(*text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  return port;
}

std::uint16_t read_mcp_port(const std::filesystem::path& data_dir) {
  return stored_mcp_port(data_dir).value_or(kDefaultMcpPort);
}

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
