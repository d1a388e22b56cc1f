#include "zivara/mcp_core/audit.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "proto/private_file/private_file.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/mcp_core/backend_host.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/rt/unique_fd.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/vault_stores/key_text.hpp"
#include "zivara/vault_stores/mcp_audit_tail.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;
namespace fs = std::filesystem;

std::mutex AUDIT_FILE_WRITE_LOCK;

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool has_secret_word(std::string_view lower_key) {
  static constexpr std::string_view kWords[] = {"pin",    "pwd",    "pins",    "token",
                                                "passwd", "secret", "secrets", "password"};
  std::size_t i = 0;
  while (i < lower_key.size()) {
    while (i < lower_key.size() && !is_alnum(lower_key[i])) ++i;
    std::size_t j = i;
    while (j < lower_key.size() && is_alnum(lower_key[j])) ++j;
    const auto run = lower_key.substr(i, j - i);
    for (auto w : kWords)
      if (run == w) return true;
    i = j;
  }
  return false;
}

bool is_secret_string(const std::string& s) {
  return s.find("enc:v1:") != std::string::npos || s.starts_with("Bearer ") || s.starts_with("bearer ");
}

}  // namespace

json redact_sensitive_audit_value(const json& value) {
  if (value.is_string()) return is_secret_string(value.get_ref<const std::string&>()) ? json(kRedacted) : value;
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(redact_sensitive_audit_value(v));
    return out;
  }
  if (!value.is_object()) return value;
  json out = json::object();
  for (const auto& [k, v] : value.items()) {
    const std::string key = vault_stores::trimmed_ascii_lower(k);
    const bool whole = key == "bearer" || key == "credential" || key == "credentials" || key == "authorization";
    const bool token_ref = key == "snapshot_token" || key == "next_snapshot_token" || key == "parent_snapshot_token" ||
                           key == "baseline_snapshot_token" || key == "previous_snapshot_token";
    if (whole || (!token_ref && has_secret_word(key)))
      out[k] = kRedacted;
    else
      out[k] = redact_sensitive_audit_value(v);
  }
  return out;
}

namespace {

std::uint64_t file_size_or_zero(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void append_line(const fs::path& log, std::string_view line) {
  // Never through a link or into another user's file (the rule for logs).
  auto opened = wevi_proto::private_file::open_private_file(log, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return;
  rt::UniqueFd fd(opened->fd);
  vault::set_owner_only_perms(fd.get());
  // One write per line, so that lines of other writers never land inside it.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void write_mcp_audit_record(const fs::path& data_dir, const json& record) {
  if (data_dir.empty()) return;
  std::string line;
  try {
    line = redact_sensitive_audit_value(record).dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    return;
  }
  line.push_back('\n');
  std::lock_guard lock(AUDIT_FILE_WRITE_LOCK);
  (void)vault::create_private_dirs(data_dir);
  const fs::path log = data_dir / vault::kMcpAuditFileName;
  const fs::path rotated = data_dir / kMcpAuditRotatedFileName;
  rt::UniqueFd lock_fd(::open((data_dir / kMcpAuditLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock_fd)
    while (::flock(lock_fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  const std::uint64_t size = file_size_or_zero(log);
  const std::uint64_t total = size > UINT64_MAX - line.size() ? UINT64_MAX : size + line.size();
  if (total > kMcpAuditMaxBytes) {
    std::error_code ec;
    fs::remove(rotated, ec);
    fs::rename(log, rotated, ec);
    // What was renamed is held to the rule too, and only if it is our own regular file.
    if (auto old = wevi_proto::private_file::open_private_file(rotated, O_RDONLY)) {
      rt::UniqueFd old_fd(old->fd);
      vault::set_owner_only_perms(old_fd.get());
    }
  }
  append_line(log, line);
  // The flock ends when lock_fd closes.
}

void McpAdapterEngine::write_audit_record(json record) { write_mcp_audit_record(data_dir_, record); }

void McpAdapterEngine::append_tool_call_audit(const std::string& tool, const std::optional<std::string>& host_id,
                                              const std::optional<std::string>& idem_key,
                                              const McpToolCallOutcome& outcome) {
  const std::uint64_t ts = clock_.unix_millis();
  std::string summary;
  if (outcome.ok)
    summary = "ok=true state=" + std::string(idem_state_name(outcome.delivery_state));
  else
    summary = "ok=false code=" + outcome.error_code.value_or("EXECUTION_FAILED") +
              " dirty=" + (outcome.dirty ? "true" : "false");
  write_audit_record(json{
      {"ts", ts},
      {"ts_ms", ts},
      {"tool", tool},
      {"op", tool},
      {"host_id", host_id ? json(*host_id) : json(nullptr)},
      {"idem_key", idem_key ? json(*idem_key) : json(nullptr)},
      {"ok", outcome.ok},
      {"error_code", outcome.error_code ? json(*outcome.error_code) : json(nullptr)},
      {"delivery_state", idem_state_json(outcome.delivery_state)},
      {"dirty", outcome.dirty},
      {"summary", std::move(summary)},
  });
}

void McpAdapterEngine::append_audit(const std::string& op, const std::optional<std::string>& host_id,
                                    const json& args) {
  const std::uint64_t ts = clock_.unix_millis();
  std::string summary;
  try {
    const std::string text = redact_sensitive_audit_value(args).dump(-1, ' ', false, json::error_handler_t::replace);
    // The first 300 characters, not bytes.
    std::size_t at = 0, chars = 0;
    while (at < text.size() && chars < 300) {
      at += wevi_proto::unicode::decode_at(text, at).len;
      ++chars;
    }
    summary = text.substr(0, at);
  } catch (...) {
  }
  write_audit_record(json{
      {"ts", ts},
      {"ts_ms", ts},
      {"tool", op},
      {"op", op},
      {"host_id", host_id ? json(*host_id) : json(nullptr)},
      {"idem_key", nullptr},
      {"ok", true},
      {"error_code", nullptr},
      {"delivery_state", idem_state_json(IdemDeliveryState::Acked)},
      {"dirty", false},
      {"summary", std::move(summary)},
  });
}

namespace {

std::optional<std::string> usable_string(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto t = wevi_proto::unicode::trim_white_space(v.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> McpAdapterEngine::infer_audit_host_id(const json& args, const json* result) {
  if (args.is_object()) {
    if (auto it = args.find("host_id"); it != args.end()) {
      if (auto id = usable_string(*it)) return id;
    } else if (auto addr = args.find("addr"); addr != args.end()) {
      if (auto id = usable_string(*addr)) return id;
    }
  }
  if (result && result->is_object())
    if (auto it = result->find("host_id"); it != result->end())
      if (auto id = usable_string(*it)) return id;
  std::vector<ClientHandle> connected = backend_host_->list_connected_clients();
  std::erase_if(connected, [](const ClientHandle& c) { return !c || !c->is_connected(); });
  if (connected.size() == 1) {
    const auto t = wevi_proto::unicode::trim_white_space(connected.front()->identity.host_id);
    if (!t.empty()) return std::string(t);
  }
  auto last = last_bound_host();
  if (last) {
    const auto t = wevi_proto::unicode::trim_white_space(*last);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

}  // namespace wevi_zivara::mcp_core
