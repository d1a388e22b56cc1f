// The dynamic access code: 8 symbols of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789",
// shown in the host's user interface and renewed lazily: every reader
// refreshes it first, so a code that is due is replaced before anyone compares
// with it. After a due rotation the old code stays accepted for 15 s more.
// Codes live in memory only. The state sits behind the backend's token lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wevi_zivara_app_lib::agent_host {

inline constexpr std::string_view kDynamicTokenAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kDynamicTokenLength = 8;
inline constexpr std::uint64_t kDynamicTokenRotationMs = 300'000;
inline constexpr std::uint64_t kDynamicTokenGraceMs = 15'000;

struct DynamicTokenState {
  std::string current_code;
  std::optional<std::string> previous_code;
  std::uint64_t expires_at_ms = 0;            // Unix ms from which the current code is due
  std::uint64_t previous_valid_until_ms = 0;  // last Unix ms the previous code is accepted; 0: none

  // Each symbol drawn uniformly from the system's secure random source; a failing
  // source ends the process (no partial code is ever kept).
  static std::string generate_random_code();
  static DynamicTokenState fresh(std::uint64_t now_ms);
};

// Draws a new code when `now_ms` reached the expiry or the code is empty.
void refresh_dynamic_token_if_due(DynamicTokenState& state, std::uint64_t now_ms);
// Unicode white space and "-" dropped, a-z upper-cased, the rest kept.
std::string normalize_dynamic_token_input(std::string_view text);
// Whether typed text has an access code's form (8 symbols of its alphabet once
// normalised): it stops working when the code is renewed, so it is never kept
// as a saved PIN.
bool looks_like_dynamic_token(std::string_view text);
// "ABCD-EFGH" for an 8-character code; other lengths unchanged.
std::string dynamic_token_display_form(std::string_view code);

}  // namespace wevi_zivara_app_lib::agent_host
