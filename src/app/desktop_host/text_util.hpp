// Small text helpers of the platform's parsers: lines, words, trimming, and number parsing that
// wants the whole text (an optional leading "+" accepted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wevi_zivara_app_lib::desktop_host::platform {

// Split at line feeds, a trailing carriage return removed from each line.
std::vector<std::string_view> split_lines(std::string_view text);
// Words separated by ASCII white space.
std::vector<std::string_view> split_whitespace(std::string_view text);
// Unicode white space removed at both ends.
std::string_view trim(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::int32_t> parse_i32(std::string_view text);
std::optional<double> parse_f64(std::string_view text);

}  // namespace wevi_zivara_app_lib::desktop_host::platform
