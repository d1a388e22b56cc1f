#pragma once
// What every grammar of the command line shares: option words and their values, and
// the readings of numbers and trimmed texts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wevi_cli::args {

// A grammar's result: the record, or the bare message (printed after "error: ").
template <class T>
using Parsed = std::expected<T, std::string>;

using Words = std::span<const std::string_view>;

// The part of `arg` before its first "=" (the whole text without one).
std::string_view flag_name(std::string_view arg);

// The value of the option at `i`: the text after its first "=", or else the whole next
// word (`i` then moves to it). "missing value after '<name>'" when there is none.
Parsed<std::string> next_val(Words args, std::size_t& i, std::string_view name);

// Leading and trailing Unicode White_Space removed.
std::string_view trim(std::string_view text);

// An unsigned decimal of at most `max`: one optional leading "+", then ASCII digits only.
// Never trims.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max);

// A decimal floating-point number read whole: optional sign, digits with an optional
// fraction (".5", "5."), optional exponent, or "inf", "infinity", "nan" in any case.
std::optional<double> read_float(std::string_view text);

// ASCII letters lower-cased, every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace wevi_cli::args
