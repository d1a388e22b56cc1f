#include "app/mcp/fd_credential.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "proto/unicode/utf8.hpp"
#include "zivara/vault/common.hpp"

namespace wevi_zivara_app_lib::mcp {

namespace {

namespace uni = wevi_proto::unicode;

// EPHEMERAL_FD_PINS: host id to PIN, filled once before any runtime exists.
struct EphemeralFdPins {
  std::mutex mutex;
  std::map<std::string, std::string> pins;
};

EphemeralFdPins& ephemeral_fd_pins() {
  static EphemeralFdPins pins;
  return pins;
}

// A signed 32-bit decimal number with one optional sign.
std::optional<int> parse_cred_fd_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string read_credential_bytes(int fd) {
  std::string bytes;
  bytes.reserve(512);
  char chunk[512];
  while (bytes.size() < kMcpCredentialReadLimit) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, kMcpCredentialReadLimit - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  wevi_zivara::vault::secure_zero(chunk, sizeof chunk);
  return bytes;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_fd_credential(std::string_view bytes) {
  nlohmann::json value = nlohmann::json::parse(bytes, nullptr, false);
  std::optional<std::pair<std::string, std::string>> found;
  if (value.is_object()) {
    const auto host = value.find("host_id");
    const auto pin = value.find("pin");
    if (host != value.end() && pin != value.end() && host->is_string() && pin->is_string())
      found.emplace(std::string(uni::trim_white_space(host->get_ref<const std::string&>())),
                    std::string(uni::trim_white_space(pin->get_ref<const std::string&>())));
  }
  // Wipe the PIN's copy in the parsed tree.
  if (value.is_object())
    if (const auto pin = value.find("pin"); pin != value.end() && pin->is_string())
      wevi_zivara::vault::secure_zero(pin->get_ref<std::string&>());
  return found;
}

void take_fd_credential_from_env() {
  const char* raw = std::getenv(kMcpCredFdVariable);
  if (!raw || !uni::is_valid_utf8(raw)) return;
  std::string value(raw);
  ::unsetenv(kMcpCredFdVariable);
  const auto fd = parse_cred_fd_number(uni::trim_white_space(value));
  wevi_zivara::vault::secure_zero(value);
  if (!fd || *fd < 3) return;
  std::string bytes = read_credential_bytes(*fd);
  ::close(*fd);
  if (auto credential = parse_fd_credential(bytes)) {
    auto& store = ephemeral_fd_pins();
    const std::lock_guard lock(store.mutex);
    auto& slot = store.pins[credential->first];
    wevi_zivara::vault::secure_zero(slot);
    slot = std::move(credential->second);
  }
  wevi_zivara::vault::secure_zero(bytes);
}

std::optional<std::string> take_ephemeral_fd_pin(const std::string& host_id) {
  auto& store = ephemeral_fd_pins();
  const std::lock_guard lock(store.mutex);
  const auto it = store.pins.find(host_id);
  if (it == store.pins.end()) return std::nullopt;
  std::string pin = std::move(it->second);
  store.pins.erase(it);
  return pin;
}

}  // namespace wevi_zivara_app_lib::mcp
