// Decoding a command's payload arguments, in the order of its row: each key
// is looked up in the payload object and read as its type; the first
// argument that fails ends the decoding with its text.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "app/ipc/command_table.hpp"
#include "app/ipc/invoke.hpp"

namespace wevi_zivara_app_lib::ipc {

// One decoded argument: absent (an optional one missing or null), a scalar
// (unsigned integers widened to u64, signed ones to i64, f32 rounded to
// single precision then widened), a string, a list of strings or bytes, or a
// record (or list of records) in `std::any`.
using ArgValue = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                              std::vector<std::string>, std::vector<std::uint8_t>, std::any>;

class Args {
 public:
  Args() = default;
  explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const ArgValue& operator[](std::size_t i) const { return values_.at(i); }
  bool present(std::size_t i) const { return !std::holds_alternative<std::monostate>(values_.at(i)); }
  // The value as T, or nullptr when absent. Records: their own type.
  template <class T>
  const T* get(std::size_t i) const {
    const ArgValue& v = values_.at(i);
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> ||
                  std::is_same_v<T, double> || std::is_same_v<T, std::string> ||
                  std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<std::uint8_t>>)
      return std::get_if<T>(&v);
    else if (const auto* a = std::get_if<std::any>(&v))
      return std::any_cast<T>(a);
    return nullptr;
  }
  // The text at i for a body that wipes it after use (a PIN); nullptr when absent.
  std::string* mutable_text(std::size_t i) { return std::get_if<std::string>(&values_.at(i)); }

 private:
  std::vector<ArgValue> values_;
};

// The payload arguments of `row`, or the failure text ("invalid args `K`
// for command `C`: <reason>").
std::expected<Args, std::string> decode_args(const CommandRow& row, const Payload& payload);

}  // namespace wevi_zivara_app_lib::ipc
