#include "cli/args/values.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace wevi_cli::args {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto at = text.find(sep, start);
    pieces.push_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

// ":" outside square brackets separates; brackets stay in their piece and do not nest.
std::vector<std::string_view> split_outside_brackets(std::string_view text) {
  std::vector<std::string_view> pieces;
  bool inside = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') inside = true;
    if (text[i] == ']') inside = false;
    if (text[i] == ':' && !inside) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view strip_brackets(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
  return text;
}

struct DurationUnit {
  std::size_t letters;
  std::uint64_t factor;
  const char* message;
};

// Rounded half away from zero, saturating at the largest 64-bit value.
std::uint64_t saturated_ms(double ms) {
  const double rounded = std::round(ms);
  if (rounded >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(rounded);
}

}  // namespace

Parsed<Rect> parse_rect_arg(std::string_view text) {
  auto pieces = split(text, ',');
  if (pieces.size() != 4) return std::unexpected(fmt::format("invalid --rect '{}'; expected 'x,y,width,height'", text));
  for (auto& p : pieces) p = trim(p);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const auto x = read_unsigned(pieces[0], kMax);
  if (!x) return std::unexpected(fmt::format("invalid rect.x '{}' in '{}'", pieces[0], text));
  const auto y = read_unsigned(pieces[1], kMax);
  if (!y) return std::unexpected(fmt::format("invalid rect.y '{}' in '{}'", pieces[1], text));
  const auto w = read_unsigned(pieces[2], kMax);
  if (!w || *w == 0) return std::unexpected(fmt::format("rect.width '{}' must be > 0 in '{}'", pieces[2], text));
  const auto h = read_unsigned(pieces[3], kMax);
  if (!h || *h == 0) return std::unexpected(fmt::format("rect.height '{}' must be > 0 in '{}'", pieces[3], text));
  return Rect{static_cast<std::uint32_t>(*x), static_cast<std::uint32_t>(*y), static_cast<std::uint32_t>(*w),
              static_cast<std::uint32_t>(*h)};
}

Parsed<std::uint64_t> parse_duration_ms(std::string_view text, bool bare_is_seconds) {
  const auto trimmed = trim(text);
  if (trimmed.empty()) return std::unexpected("duration must not be empty");
  const std::string lowered = ascii_lower(trimmed);
  const std::string_view low = lowered;
  std::optional<DurationUnit> unit;
  if (low.size() >= 2 && low.ends_with("ms"))
    unit = DurationUnit{2, 1, "invalid millisecond duration '{}'"};
  else if (low.ends_with('h'))
    unit = DurationUnit{1, 3'600'000, "invalid hours duration '{}'"};
  else if (low.ends_with('m'))
    unit = DurationUnit{1, 60'000, "invalid minutes duration '{}'"};
  else if (low.ends_with('s'))
    unit = DurationUnit{1, 1000, "invalid seconds duration '{}'"};
  if (!unit) {
    const auto n = read_unsigned(low, kU64Max);
    if (!n) return std::unexpected(fmt::format("invalid duration '{}' (examples: 500ms, 30s, 5m)", text));
    if (!bare_is_seconds) return *n;
    return *n > kU64Max / 1000 ? kU64Max : *n * 1000;
  }
  const auto number = read_float(trim(low.substr(0, low.size() - unit->letters)));
  if (!number) return std::unexpected(fmt::format(fmt::runtime(unit->message), text));
  if (!std::isfinite(*number) || *number < 0)
    return std::unexpected(fmt::format("duration must be non-negative: '{}'", text));
  return saturated_ms(*number * static_cast<double>(unit->factor));
}

Parsed<std::string> parse_loopback_bind_ip(std::string_view text, std::string_view context) {
  const auto value = strip_brackets(trim(text));
  if (value.empty()) return std::string("127.0.0.1");
  if (value.size() == 9 && ascii_lower(value) == "localhost") return std::string("127.0.0.1");
  const std::string address(value);
  const bool text_ok = address.find('\0') == std::string::npos;
  in_addr v4{};
  in6_addr v6{};
  if (text_ok && ::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    const auto* octets = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    if (octets[0] == 127) {
      std::array<char, INET_ADDRSTRLEN> out{};
      ::inet_ntop(AF_INET, &v4, out.data(), out.size());
      return std::string(out.data());
    }
  } else if (text_ok && ::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0) return std::string("::1");
  } else {
    return std::unexpected(fmt::format("invalid bind_ip '{}' in '{}'", text, context));
  }
  return std::unexpected(fmt::format(
      "INVALID_ARGUMENT: non-loopback bind_ip '{}' in '{}' is forbidden; use a loopback address (127.0.0.1, ::1, or "
      "localhost)",
      text, context));
}

Parsed<ForwardSpec> parse_forward_spec(std::string_view text) {
  const auto trimmed = trim(text);
  if (trimmed.empty()) return std::unexpected("empty -L port-forward specification");
  auto pieces = split_outside_brackets(trimmed);
  std::string_view bind = "127.0.0.1";
  if (pieces.size() == 4) {
    bind = trim(pieces[0]);
    if (bind.empty()) bind = "127.0.0.1";
    pieces.erase(pieces.begin());
  } else if (pieces.size() != 3) {
    return std::unexpected(
        fmt::format("invalid -L spec '{}'; expected [bind_ip:]<local_port>:<zivara_host>:<zivara_port>", text));
  }
  auto bind_ip = parse_loopback_bind_ip(bind, text);
  if (!bind_ip) return std::unexpected(bind_ip.error());
  const auto local = read_unsigned(trim(pieces[0]), 65535);
  if (!local) return std::unexpected(fmt::format("invalid local_port '{}' in -L spec '{}'", pieces[0], text));
  const auto remote = read_unsigned(trim(pieces[2]), 65535);
  if (!remote || *remote == 0)
    return std::unexpected(fmt::format("zivara_port '{}' must be 1..=65535 in -L spec '{}'", pieces[2], text));
  const auto host = strip_brackets(trim(pieces[1]));
  if (host.empty()) return std::unexpected(fmt::format("zivara_host must not be empty in -L spec '{}'", text));
  return ForwardSpec{std::move(*bind_ip), static_cast<std::uint16_t>(*local), std::string(host),
                     static_cast<std::uint16_t>(*remote)};
}

std::string_view remote_prefix(std::string_view text) {
  for (const std::string_view prefix : {"remote:", "zivara:", "@remote:", "@zivara:"})
    if (text.starts_with(prefix)) return text.substr(0, prefix.size());
  return {};
}

Parsed<CopyEndpoint> parse_copy_endpoint(std::string_view text) {
  const auto path = trim(text);
  if (path.empty()) return std::unexpected("copy path argument must not be empty");
  const auto prefix = remote_prefix(path);
  if (prefix.empty()) return LocalPath{std::string(path)};
  const auto rest = path.substr(prefix.size());
  return ZivaraPath{rest.empty() ? std::string(".") : std::string(rest)};
}

}  // namespace wevi_cli::args
