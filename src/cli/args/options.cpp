#include "cli/args/options.hpp"

#include <charconv>
#include <cstdlib>

#include "proto/unicode/utf8.hpp"

namespace wevi_cli::args {

std::string_view flag_name(std::string_view arg) { return arg.substr(0, arg.find('=')); }

Parsed<std::string> next_val(Words args, std::size_t& i, std::string_view name) {
  if (const auto eq = args[i].find('='); eq != std::string_view::npos) return std::string(args[i].substr(eq + 1));
  if (++i >= args.size()) return std::unexpected("missing value after '" + std::string(name) + "'");
  return std::string(args[i]);
}

std::string_view trim(std::string_view text) { return wevi_proto::unicode::trim_white_space(text); }

std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<double> read_float(std::string_view text) {
  // from_chars takes no "+" and also takes "nan(...)", which is no number here.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  // Out of range but well formed: strtod rounds it to infinity, zero or a subnormal.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace wevi_cli::args
