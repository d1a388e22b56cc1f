// Reading a call's decoded arguments by position (the dispatcher has checked
// their presence and types against the command's row) and turning results
// into answers, for every command body of this area.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/ipc/dispatcher.hpp"
#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands::args {

inline ZivaraAppState& state_of(const ipc::Call& c) { return *static_cast<ZivaraAppState*>(c.state.get()); }

inline const std::string& text(const ipc::Call& c, std::size_t i) { return *c.args.get<std::string>(i); }
inline bool flag(const ipc::Call& c, std::size_t i) { return *c.args.get<bool>(i); }
template <class T>
T number(const ipc::Call& c, std::size_t i) {
  if constexpr (std::is_floating_point_v<T>)
    return static_cast<T>(*c.args.get<double>(i));
  else if constexpr (std::is_signed_v<T>)
    return static_cast<T>(*c.args.get<std::int64_t>(i));
  else
    return static_cast<T>(*c.args.get<std::uint64_t>(i));
}
template <class T>
std::optional<T> maybe_number(const ipc::Call& c, std::size_t i) {
  if (!c.args.present(i)) return std::nullopt;
  return number<T>(c, i);
}
inline std::optional<std::string_view> given_text(const ipc::Call& c, std::size_t i) {
  if (!c.args.present(i)) return std::nullopt;
  return text(c, i);
}
inline std::optional<bool> maybe_flag(const ipc::Call& c, std::size_t i) {
  if (!c.args.present(i)) return std::nullopt;
  return flag(c, i);
}

// Null on success, else the error text.
inline ipc::Answer sent(const std::expected<void, std::string>& r) {
  return r ? ipc::Answer::null() : ipc::Answer::error(r.error());
}

}  // namespace wevi_zivara_app_lib::commands::args
