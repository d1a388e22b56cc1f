#pragma once
// Typed readings of single option values: a screen rectangle, a duration, a `-L` port
// forward, a loopback bind address and a copy endpoint. Each returns
// the value or the complete message.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "cli/args/options.hpp"

namespace wevi_cli::args {

struct Rect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct ForwardSpec {
  std::string bind_ip;  // canonical loopback address
  std::uint16_t local_port = 0;
  std::string zivara_host;
  std::uint16_t zivara_port = 0;
  friend bool operator==(const ForwardSpec&, const ForwardSpec&) = default;
};

struct LocalPath {
  std::string path;
  friend bool operator==(const LocalPath&, const LocalPath&) = default;
};
struct ZivaraPath {
  std::string path;  // "." for a bare remote prefix
  friend bool operator==(const ZivaraPath&, const ZivaraPath&) = default;
};
using CopyEndpoint = std::variant<LocalPath, ZivaraPath>;

// "x,y,width,height", blanks around each piece allowed; width and height at least 1.
Parsed<Rect> parse_rect_arg(std::string_view text);

// "500ms", "30s", "5m", "2h" (fractions allowed), or a bare number: seconds when
// `bare_is_seconds`, else milliseconds. Saturates at the largest 64-bit value.
Parsed<std::uint64_t> parse_duration_ms(std::string_view text, bool bare_is_seconds);

// "[bind_ip:]<local_port>:<zivara_host>:<zivara_port>", IPv6 addresses in brackets.
Parsed<ForwardSpec> parse_forward_spec(std::string_view text);

// A loopback address (127.0.0.0/8, ::1, "localhost"; blank is 127.0.0.1) in canonical
// form. `context` is quoted by the messages.
Parsed<std::string> parse_loopback_bind_ip(std::string_view text, std::string_view context);

// A remote path after "remote:", "zivara:", "@remote:" or "@zivara:" (exact case), else a
// local path.
Parsed<CopyEndpoint> parse_copy_endpoint(std::string_view text);

// The remote path prefix `text` begins with ("remote:", "zivara:", "@remote:" or
// "@zivara:", exact case), or the empty view.
std::string_view remote_prefix(std::string_view text);

}  // namespace wevi_cli::args
