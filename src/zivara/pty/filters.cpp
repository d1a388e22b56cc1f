#include "zivara/pty/filters.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "proto/unicode/hex_digit.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_zivara::pty {

namespace {

namespace unicode = wevi_proto::unicode;

constexpr std::string_view kMarker = "#< CLIXML";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Length of a line break (CR LF or LF) at `at`, else 0.
std::size_t line_break_at(std::string_view text, std::size_t at) {
  if (text.substr(at, 2) == "\r\n") return 2;
  if (at < text.size() && text[at] == '\n') return 1;
  return 0;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// `tag` is exactly `name`, or `name` followed by white space and more.
bool tag_is(std::string_view tag, std::string_view name) {
  return tag.starts_with(name) && (tag.size() == name.size() || is_ascii_space(tag[name.size()]));
}

// The lower-cased tag holds s="word" or s='word'.
bool has_stream_attr(std::string_view lowered_tag, std::string_view word) {
  for (const char quote : {'"', '\''}) {
    std::string needle = "s=";
    needle.push_back(quote);
    needle += word;
    needle.push_back(quote);
    if (lowered_tag.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<char32_t> entity_value(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (!name.starts_with('#')) return std::nullopt;
  name.remove_prefix(1);
  int base = 10;
  if (!name.empty() && (name[0] == 'x' || name[0] == 'X')) {
    base = 16;
    name.remove_prefix(1);
  }
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v, base);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(v);
}

std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      const std::size_t semi = s.substr(i + 1, 12).find(';');
      if (semi != std::string_view::npos) {
        if (const auto v = entity_value(s.substr(i + 1, semi))) {
          wevi_proto::unicode::append_utf8(*v, out);
          i += semi + 1;
          continue;
        }
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string decode_hex_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const auto unit = parse_clixml_hex_escape(s.substr(i))) {
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        const auto low = parse_clixml_hex_escape(s.substr(i + 7));
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          wevi_proto::unicode::append_utf8(0x10000 + ((char32_t{*unit} - 0xD800) << 10) + (*low - 0xDC00), out);
          i += 14;
          continue;
        }
      } else if (*unit < 0xDC00 || *unit > 0xDFFF) {
        wevi_proto::unicode::append_utf8(*unit, out);
        i += 7;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

std::string decode_record(std::string_view content) {
  std::string text = decode_hex_escapes(decode_entities(content));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// The error and warning messages of one <Objs ...</Objs> block.
std::string block_messages(std::string_view block) {
  std::string messages;
  std::size_t i = 0;
  // The next tag at or after `from`: its text and the position after its '>'.
  const auto next_tag = [&](std::size_t from, std::string_view& tag, std::size_t& after) {
    const std::size_t lt = block.find('<', from);
    if (lt == std::string_view::npos) return false;
    const std::size_t gt = block.find('>', lt + 1);
    if (gt == std::string_view::npos) return false;
    tag = block.substr(lt + 1, gt - lt - 1);
    after = gt + 1;
    return true;
  };
  std::string_view tag;
  std::size_t after = 0;
  while (next_tag(i, tag, after)) {
    i = after;
    const bool self_closing = trim_end(tag).ends_with('/');
    if (self_closing) continue;
    if (tag_is(tag, "Obj")) {
      if (!has_stream_attr(ascii_lower(tag), "progress")) continue;
      int depth = 1;
      while (depth > 0 && next_tag(i, tag, after)) {
        i = after;
        const std::string_view t = unicode::trim_white_space(tag);
        if (trim_end(t).ends_with('/')) continue;
        if (tag_is(t, "Obj")) ++depth;
        if (t == "/Obj" || t.starts_with("/Obj ")) --depth;
      }
      if (depth > 0) i = block.size();
    } else if (tag_is(tag, "PR")) {
      const std::size_t end = block.find("</PR>", i);
      if (end != std::string_view::npos) i = end + 5;
    } else if (tag.size() > 1 && tag[0] == 'S' && is_ascii_space(tag[1])) {
      const std::size_t end = block.find("</S>", i);
      if (end == std::string_view::npos) continue;
      const std::string lowered = ascii_lower(tag);
      if (has_stream_attr(lowered, "error") || has_stream_attr(lowered, "warning")) {
        messages += decode_record(block.substr(i, end - i));
      }
      i = end + 4;
    }
  }
  return messages;
}

}  // namespace

std::string decode_pipe_bytes_smart(std::string_view bytes) { return unicode::from_utf8_lossy(bytes); }

std::optional<std::uint16_t> parse_clixml_hex_escape(std::string_view at) {
  if (at.size() < 7 || at[0] != '_' || (at[1] != 'x' && at[1] != 'X') || at[6] != '_') return std::nullopt;
  std::uint16_t v = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int d = unicode::hex_digit_value(at[i]);
    if (d < 0) return std::nullopt;
    v = static_cast<std::uint16_t>(v * 16 + d);
  }
  return v;
}

std::string strip_powershell_clixml(std::string_view text) {
  if (text.find(kMarker) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t marker = text.find(kMarker, pos);
    if (marker == std::string_view::npos) break;
    out.append(text.substr(pos, marker - pos));
    std::size_t i = marker + kMarker.size();
    while (i < text.size() && is_blank(text[i])) ++i;
    i += line_break_at(text, i);
    std::size_t j = i;
    while (j < text.size() && is_blank(text[j])) ++j;
    if (text.substr(j).starts_with("<Objs")) {
      const std::size_t close = text.find("</Objs>", j);
      const std::size_t end = close == std::string_view::npos ? text.size() : close + 7;
      const std::string messages = block_messages(text.substr(j, end - j));
      out += messages;
      i = end;
      if (messages.empty() || messages.back() == '\n') i += line_break_at(text, i);
    }
    pos = i;
  }
  out.append(text.substr(pos));
  return out;
}

std::string strip_ansi_for_incremental(std::string_view bytes) {
  const std::string text = unicode::from_utf8_lossy(bytes);
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  // Length of the (valid) UTF-8 character at `i`.
  const auto char_len = [&](std::size_t i) -> std::size_t {
    const auto b = static_cast<unsigned char>(text[i]);
    return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  };
  // A screen repainted by a multiplexer is mostly empty rows: at most one empty line in a row.
  const auto line_feed = [&] {
    if (!out.ends_with("\n\n")) out.push_back('\n');
  };
  for (std::size_t i = 0; i < n;) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\r') {
      line_feed();
      i += (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
    } else if (b == 0x1B) {
      if (i + 1 >= n) break;
      const char kind = text[i + 1];
      if (kind == '[') {
        std::size_t j = i + 2;
        while (j < n && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
        i = j + 1;
      } else if (kind == ']') {
        std::size_t j = i + 2;
        while (j < n && text[j] != '\x07' && !(text[j] == '\x1b' && j + 1 < n && text[j + 1] == '\\')) {
          j += text[j] == '\x1b' && j + 1 < n ? 1 + char_len(j + 1) : char_len(j);
        }
        i = j >= n ? n : j + (text[j] == '\x07' ? 1 : 2);
      } else {
        // Intermediates, then the final character: ESC ( B (a character set) goes whole.
        std::size_t j = i + 1;
        while (j < n && is_esc_intermediate(static_cast<unsigned char>(text[j]))) ++j;
        i = j >= n ? n : j + char_len(j);
      }
    } else if (b == '\n') {
      line_feed();
      ++i;
    } else if (b == '\t') {
      out.push_back('\t');
      ++i;
    } else if (b < 0x20 || b == 0x7F) {
      ++i;
    } else if (b == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      i += 2;  // U+0080..U+009F
    } else {
      const std::size_t len = char_len(i);
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace wevi_zivara::pty
