#include "zivara/mcp_core/idem.hpp"

#include <emmintrin.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include "proto/unicode/utf8.hpp"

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

// Text fed to SHA-256 in blocks.
class HashSink {
 public:
  explicit HashSink(EVP_MD_CTX* ctx) : ctx_(ctx) {}
  void put(char c) {
    if (used_ == buffer_.size()) flush();
    buffer_[used_++] = c;
  }
  void put(const char* s, std::size_t n) {
    if (used_ + n > buffer_.size()) {
      flush();
      if (n >= buffer_.size()) {
        EVP_DigestUpdate(ctx_, s, n);
        return;
      }
    }
    std::memcpy(buffer_.data() + used_, s, n);
    used_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void flush() {
    if (used_ > 0) EVP_DigestUpdate(ctx_, buffer_.data(), used_);
    used_ = 0;
  }

 private:
  EVP_MD_CTX* ctx_;
  std::array<char, 16384> buffer_{};
  std::size_t used_ = 0;
};

// The library's JSON writer into the same sink, for the rare values written its way.
class SinkAdapter final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SinkAdapter(HashSink& sink) : sink_(sink) {}
  void write_character(char c) override { sink_.put(c); }
  void write_characters(const char* s, std::size_t n) override { sink_.put(s, n); }

 private:
  HashSink& sink_;
};

bool has_high_byte(const std::string& s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) return true;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return true;
  return false;
}

// Writes the compact text of a value as the library's writer does (same escapes, same
// number forms), straight into the hash: runs of plain characters go out unchanged.
class CanonicalHasher {
 public:
  explicit CanonicalHasher(HashSink& out) : out_(out) {}

  void value(const json& v, bool top) {
    switch (v.type()) {
      case json::value_t::object: {
        out_.put('{');
        bool first = true;
        for (const auto& [k, member] : v.items()) {
          if (top && k == "idem_key") continue;
          if (!first) out_.put(',');
          first = false;
          string(k);
          out_.put(':');
          value(member, false);
        }
        out_.put('}');
        return;
      }
      case json::value_t::array: {
        out_.put('[');
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_.put(',');
          first = false;
          value(e, false);
        }
        out_.put(']');
        return;
      }
      case json::value_t::string:
        string(v.get_ref<const std::string&>());
        return;
      case json::value_t::boolean:
        literal(v.get<bool>() ? "true" : "false");
        return;
      case json::value_t::null:
        literal("null");
        return;
      case json::value_t::number_integer:
        integer(v.get<std::int64_t>());
        return;
      case json::value_t::number_unsigned:
        integer(v.get<std::uint64_t>());
        return;
      default:
        library_writer().dump(v, false, false, 0);
        return;
    }
  }

 private:
  void literal(std::string_view s) { out_.put(s); }

  template <class Int>
  void integer(Int n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.put(buf, static_cast<std::size_t>(r.ptr - buf));
  }

  static bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

  // Bit i set when byte i of the sixteen at `p` needs an escape.
  static unsigned escape_mask(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
  }

  void escape(unsigned char c) {
    switch (c) {
      case '"':
        literal("\\\"");
        return;
      case '\\':
        literal("\\\\");
        return;
      case '\b':
        literal("\\b");
        return;
      case '\f':
        literal("\\f");
        return;
      case '\n':
        literal("\\n");
        return;
      case '\r':
        literal("\\r");
        return;
      case '\t':
        literal("\\t");
        return;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out_.put(esc, 6);
      }
    }
  }

  void string(const std::string& s) {
    // Invalid UTF-8 is rare; the library's writer replaces it.
    if (has_high_byte(s) && !wevi_proto::unicode::is_valid_utf8(s)) {
      library_writer().dump(json(s), false, false, 0);
      return;
    }
    out_.put('"');
    const char* run = s.data();
    const char* const end = s.data() + s.size();
    const char* p = run;
    while (p < end) {
      // Sixteen bytes at a time: the position of the first one that needs an escape.
      if (end - p >= 16) {
        const unsigned mask = escape_mask(p);
        if (mask == 0) {
          p += 16;
          continue;
        }
        p += std::countr_zero(mask);
      } else if (!needs_escape(static_cast<unsigned char>(*p))) {
        ++p;
        continue;
      }
      out_.put(run, static_cast<std::size_t>(p - run));
      escape(static_cast<unsigned char>(*p));
      run = ++p;
    }
    out_.put(run, static_cast<std::size_t>(end - run));
    out_.put('"');
  }

  nlohmann::detail::serializer<json>& library_writer() {
    if (!writer_) writer_.emplace(std::make_shared<SinkAdapter>(out_), ' ', json::error_handler_t::replace);
    return *writer_;
  }

  HashSink& out_;
  std::optional<nlohmann::detail::serializer<json>> writer_;
};

}  // namespace

ArgsDigest compute_canonical_args_digest(std::string_view tool, const json& args) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), sha256, nullptr);
  HashSink out(ctx.get());
  out.put(tool);
  out.put(':');
  // The library's object keeps its members sorted, so writing it in order gives the
  // canonical text.
  CanonicalHasher(out).value(args, true);
  out.flush();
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
