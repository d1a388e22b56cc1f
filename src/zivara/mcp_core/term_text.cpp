#include "zivara/mcp_core/term_text.hpp"

#include <algorithm>

#include "proto/unicode/utf8.hpp"
#include "zivara/pty/filters.hpp"

namespace wevi_zivara::mcp_core {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char32_t kEsc = 0x1B, kBel = 0x07;

bool is_continuation(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

}  // namespace

void TermTextRing::emit(std::string_view utf8) {
  buf_.append(utf8);
  ++kept_;
  ++total_;
  feeds_ = 0;
}

void TermTextRing::line_feed() {
  const std::uint8_t before = feeds_;
  if (before == 2) return;  // at most one empty line in a row
  emit("\n");
  feeds_ = static_cast<std::uint8_t>(before + 1);
}

// The states of the whole-stream stripper, one character at a time.
void TermTextRing::put(char32_t c, std::string_view utf8) {
  switch (state_) {
    case State::AfterCr:
      state_ = State::Text;
      if (c == '\n') return;  // CR LF is one line feed
      break;
    case State::Esc:
      state_ = c == '['                      ? State::Csi
               : c == ']'                    ? State::Osc
               : pty::is_esc_intermediate(c) ? State::EscIntermediate
                                             : State::Text;
      return;
    case State::EscIntermediate:
      // More intermediates, or the final character that ends the sequence (ESC ( B).
      if (!pty::is_esc_intermediate(c)) state_ = State::Text;
      return;
    case State::Csi:
      if (c >= 0x40 && c <= 0x7E) state_ = State::Text;
      return;
    case State::Osc:
      if (c == kBel) state_ = State::Text;
      if (c == kEsc) state_ = State::OscEsc;
      return;
    case State::OscEsc:
      // ESC \ ends the string; ESC and any other character are both part of it.
      state_ = c == '\\' ? State::Text : State::Osc;
      return;
    case State::Text:
      break;
  }
  if (c == '\r') {
    line_feed();
    state_ = State::AfterCr;
  } else if (c == kEsc) {
    state_ = State::Esc;
  } else if (c == '\n') {
    line_feed();
  } else if (c == '\t') {
    emit(utf8);
  } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
    // other controls, C0 and C1, are dropped
  } else {
    emit(utf8);
  }
}

void TermTextRing::absorb(std::string_view bytes) {
  std::string joined;
  if (!held_.empty()) {
    joined = std::move(held_);
    held_.clear();
    joined.append(bytes);
    bytes = joined;
  }
  for (std::size_t i = 0; i < bytes.size();) {
    const auto d = wevi_proto::unicode::decode_at(bytes, i);
    if (d.valid) {
      put(d.value, bytes.substr(i, d.len));
    } else if (i + d.len == bytes.size() && d.len < 4 && static_cast<unsigned char>(bytes[i]) >= 0xC2 &&
               static_cast<unsigned char>(bytes[i]) <= 0xF4) {
      // A character the chunk cut: the next chunk completes it (or shows it invalid).
      held_.assign(bytes.substr(i));
      break;
    } else {
      put(0xFFFD, kReplacement);
    }
    i += d.len;
  }
  cut_to_ring();
}

void TermTextRing::finish() {
  if (held_.empty()) return;
  held_.clear();
  put(0xFFFD, kReplacement);
  cut_to_ring();
}

void TermTextRing::cut_to_ring() {
  if (kept_ <= ring_chars_) return;
  for (std::size_t drop = kept_ - ring_chars_; drop > 0; --drop) {
    ++start_;
    while (start_ < buf_.size() && is_continuation(buf_[start_])) ++start_;
  }
  kept_ = ring_chars_;
  // The dead front goes once it outweighs the kept text, so a cut costs little per byte.
  if (start_ > buf_.size() - start_) {
    buf_.erase(0, start_);
    start_ = 0;
  }
}

std::string TermTextRing::text_since(std::uint64_t from) const {
  if (from >= total_) return {};
  const std::uint64_t wanted = std::min<std::uint64_t>(total_ - from, kept_);
  // Walk back over `wanted` characters: the cost is that of the answer.
  std::size_t at = buf_.size();
  for (std::uint64_t n = 0; n < wanted; ++n) {
    --at;
    while (at > start_ && is_continuation(buf_[at])) --at;
  }
  return buf_.substr(at);
}

}  // namespace wevi_zivara::mcp_core
