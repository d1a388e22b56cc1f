#include "zivara/mcp_core/idem.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace wevi_zivara::mcp_core {

using nlohmann::json;

std::string_view idem_state_json(IdemDeliveryState s) {
  switch (s) {
    case IdemDeliveryState::Acked:
      return "acked";
    case IdemDeliveryState::Delivered:
      return "delivered";
    case IdemDeliveryState::NotDelivered:
      return "not_delivered";
    case IdemDeliveryState::Indeterminate:
      break;
  }
  return "indeterminate";
}

std::string_view idem_state_name(IdemDeliveryState s) {
  switch (s) {
    case IdemDeliveryState::Acked:
      return "Acked";
    case IdemDeliveryState::Delivered:
      return "Delivered";
    case IdemDeliveryState::NotDelivered:
      return "NotDelivered";
    case IdemDeliveryState::Indeterminate:
      break;
  }
  return "Indeterminate";
}

IdemClaimGuard::~IdemClaimGuard() {
  if (!finished_) store_->finalize_claim(key_, claim_, IdemDeliveryState::Indeterminate, true, nullptr);
}

void IdemClaimGuard::finish(IdemDeliveryState state, bool dirty, json result) {
  if (finished_) return;
  finished_ = true;
  store_->finalize_claim(key_, claim_, state, dirty, std::move(result));
}

IdemClaimOutcome McpIdemStore::claim(std::string_view key, const ArgsDigest& digest, std::uint64_t now_ms) {
  const std::uint64_t number = claims_.fetch_add(1) + 1;
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const IdemEntry& e) {
    const std::uint64_t age = now_ms > e.changed_ms ? now_ms - e.changed_ms : 0;
    return !e.in_flight && age > kIdemRetentionMs;
  });
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const IdemEntry& e) { return e.key == key; });
  if (it != entries_.end()) {
    if (it->digest != digest) return IdemConflict{};
    if (it->in_flight) return IdemInFlight{};
    switch (it->state) {
      case IdemDeliveryState::Acked:
      case IdemDeliveryState::Delivered:
        return IdemReplay{it->result};
      case IdemDeliveryState::NotDelivered:
        // The earlier attempt did not act: the call may run again.
        it->in_flight = true;
        it->claim = number;
        it->result = nullptr;
        it->changed_ms = now_ms;
        return IdemClaimed{IdemClaimGuard(std::string(key), *this, number)};
      case IdemDeliveryState::Indeterminate:
        break;
    }
    return IdemIndeterminate{it->dirty};
  }
  if (entries_.size() >= kIdemCapacity) {
    auto victim = std::find_if(entries_.begin(), entries_.end(), [](const IdemEntry& e) { return !e.in_flight; });
    entries_.erase(victim != entries_.end() ? victim : entries_.begin());
  }
  IdemEntry e;
  e.key = std::string(key);
  e.digest = digest;
  e.claim = number;
  e.changed_ms = now_ms;
  entries_.push_back(std::move(e));
  return IdemClaimed{IdemClaimGuard(std::string(key), *this, number)};
}

namespace {

// What is kept for a replay: the picture is not (it is large and belongs to that
// moment), nor anything else that makes the copy large.
json stored_copy(json result) {
  if (result.is_object()) {
    result.erase("image_base64");
    result.erase("mime_type");
  }
  if (result.dump(-1, ' ', false, json::error_handler_t::replace).size() > kIdemStoredResultMaxBytes)
    return json{{"ok", true}, {"replayed_result_elided", true}};
  return result;
}

}  // namespace

void McpIdemStore::finalize_claim(std::string_view key, std::uint64_t claim, IdemDeliveryState state, bool dirty,
                                  json result) {
  json kept = stored_copy(std::move(result));
  const std::uint64_t now = clock_.unix_millis();
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const IdemEntry& e) { return e.key == key && e.in_flight && e.claim == claim; });
  if (it == entries_.end()) return;
  it->in_flight = false;
  it->state = state;
  it->dirty = dirty;
  it->result = std::move(kept);
  it->changed_ms = now;
}

void McpIdemStore::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::size_t McpIdemStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

json canonicalize_json_without_idem_at_depth(const json& value, std::size_t depth) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) {
      if (depth == 0 && k == "idem_key") continue;
      out[k] = canonicalize_json_without_idem_at_depth(v, depth + 1);
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(canonicalize_json_without_idem_at_depth(v, depth + 1));
    return out;
  }
  return value;
}

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// The JSON writer's output, fed to SHA-256 in blocks.
class HashingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit HashingOutput(EVP_MD_CTX* ctx) : ctx_(ctx) {}
  void write_character(char c) override {
    if (used_ == buffer_.size()) flush();
    buffer_[used_++] = c;
  }
  void write_characters(const char* s, std::size_t n) override {
    if (n >= buffer_.size()) {
      flush();
      EVP_DigestUpdate(ctx_, s, n);
      return;
    }
    if (used_ + n > buffer_.size()) flush();
    std::copy_n(s, n, buffer_.data() + used_);
    used_ += n;
  }
  void flush() {
    if (used_ > 0) EVP_DigestUpdate(ctx_, buffer_.data(), used_);
    used_ = 0;
  }

 private:
  EVP_MD_CTX* ctx_;
  std::array<char, 4096> buffer_{};
  std::size_t used_ = 0;
};

}  // namespace

ArgsDigest compute_canonical_args_digest(std::string_view tool, const json& args) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), sha256, nullptr);
  auto out = std::make_shared<HashingOutput>(ctx.get());
  out->write_characters(tool.data(), tool.size());
  out->write_character(':');
  // The library's object keeps its members sorted, so its compact writer already gives
  // the canonical text; only the top-level "idem_key" has to be skipped.
  nlohmann::detail::serializer<json> writer(out, ' ', json::error_handler_t::replace);
  if (args.is_object() && args.contains("idem_key")) {
    out->write_character('{');
    bool first = true;
    for (const auto& [k, v] : args.items()) {
      if (k == "idem_key") continue;
      if (!first) out->write_character(',');
      first = false;
      writer.dump(json(k), false, false, 0);
      out->write_character(':');
      writer.dump(v, false, false, 0);
    }
    out->write_character('}');
  } else {
    writer.dump(args, false, false, 0);
  }
  out->flush();
  ArgsDigest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return digest;
}

namespace {

constexpr std::array<std::string_view, 23> kMutatingTools{
    "wevi_exec_command",  "wevi_term_open",      "wevi_term_write",   "wevi_term_signal",     "wevi_term_resize",
    "wevi_term_close",    "wevi_fs_mkdir",       "wevi_fs_delete",    "wevi_fs_write_text",   "wevi_fs_upload",
    "wevi_fs_download",   "wevi_tunnel_open",    "wevi_tunnel_close", "wevi_pointer_action",  "wevi_scroll",
    "wevi_keyboard_type", "wevi_paste_text",     "wevi_keyboard_key", "wevi_action_sequence", "wevi_clipboard_set",
    "wevi_semantic_act",  "wevi_release_inputs", "wevi_system_act",
};

constexpr std::array<std::string_view, 11> kSensitiveReadingTools{
    "wevi_ui_tree",       "wevi_wait_ui",        "wevi_fs_list",          "wevi_fs_stat",
    "wevi_term_list",     "wevi_term_read",      "wevi_system_state",     "wevi_fs_read_text",
    "wevi_clipboard_get", "wevi_screen_capture", "wevi_capture_displays",
};

}  // namespace

bool is_mutating_mcp_tool(std::string_view name) {
  return std::find(kMutatingTools.begin(), kMutatingTools.end(), name) != kMutatingTools.end();
}

bool is_sensitive_or_mutating_mcp_tool(std::string_view name) {
  return is_mutating_mcp_tool(name) ||
         std::find(kSensitiveReadingTools.begin(), kSensitiveReadingTools.end(), name) != kSensitiveReadingTools.end();
}

}  // namespace wevi_zivara::mcp_core
