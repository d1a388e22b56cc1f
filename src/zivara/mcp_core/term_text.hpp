#pragma once
// The readable text of an attached terminal: its output stripped of escape sequences
// and control characters as it arrives, kept in a ring of the newest 262,144 characters
// with the count of every character ever produced. Readers keep that count as their
// cursor, so a cut of old text never shifts what they see next.
//
// The stripping follows `pty::strip_ansi_for_incremental` exactly, but keeps its state
// across chunks: a chunk may end inside an escape sequence, between CR and LF or inside
// a UTF-8 character, and the joined text of all chunks (plus `finish` at the end) is
// the text of the whole stream stripped at once.

#include <cstdint>
#include <string>
#include <string_view>

namespace wevi_zivara::mcp_core {

class TermTextRing {
 public:
  static constexpr std::size_t kRingChars = 256 * 1024;

  explicit TermTextRing(std::size_t ring_chars = kRingChars) : ring_chars_(ring_chars) {}

  // Strips one chunk of output and appends its text.
  void absorb(std::string_view bytes);
  // The stream ended: the bytes of an unfinished character count as one U+FFFD.
  void finish();

  // Characters produced so far (absolute, never lowered by the ring's cut).
  std::uint64_t total_chars() const { return total_; }
  // The characters from the absolute position `from` (or the oldest kept) to the end.
  std::string text_since(std::uint64_t from) const;
  // Every character kept.
  std::string_view kept_text() const { return std::string_view(buf_).substr(start_); }

 private:
  enum class State : std::uint8_t { Text, AfterCr, Esc, EscIntermediate, Csi, Osc, OscEsc };
  // One decoded character (or U+FFFD for an invalid sequence) with its UTF-8 bytes.
  void put(char32_t c, std::string_view utf8);
  void emit(std::string_view utf8);
  void line_feed();
  void cut_to_ring();

  std::size_t ring_chars_;
  State state_ = State::Text;
  std::string held_;  // the start of a character the chunk cut (at most 3 bytes)
  std::string buf_;   // UTF-8; the kept text starts at `start_`
  std::size_t start_ = 0;
  std::size_t kept_ = 0;  // characters in buf_[start_..]
  std::uint64_t total_ = 0;
  std::uint8_t feeds_ = 0;  // line feeds just produced in a row
};

}  // namespace wevi_zivara::mcp_core
