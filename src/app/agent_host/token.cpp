#include "app/agent_host/token.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "proto/unicode/utf8.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::agent_host {

std::string DynamicTokenState::generate_random_code() {
  std::array<std::uint8_t, kDynamicTokenLength> bytes{};
  if (!wevi_zivara::vault::fill_random(bytes)) std::abort();
  std::string code;
  code.reserve(kDynamicTokenLength);
  // 256 is a multiple of 32, so the low five bits of a random byte are uniform.
  for (std::uint8_t b : bytes) code += kDynamicTokenAlphabet[b & 31u];
  return code;
}

DynamicTokenState DynamicTokenState::fresh(std::uint64_t now_ms) {
  DynamicTokenState s;
  s.current_code = generate_random_code();
  s.expires_at_ms = now_ms + kDynamicTokenRotationMs;
  return s;
}

void refresh_dynamic_token_if_due(DynamicTokenState& state, std::uint64_t now_ms) {
  if (now_ms < state.expires_at_ms && !state.current_code.empty()) return;
  std::string next = DynamicTokenState::generate_random_code();
  if (!state.current_code.empty()) {
    state.previous_code = std::move(state.current_code);
    state.previous_valid_until_ms = now_ms + kDynamicTokenGraceMs;
  }
  state.expires_at_ms = now_ms + kDynamicTokenRotationMs;
  state.current_code = std::move(next);
}

std::string normalize_dynamic_token_input(std::string_view text) {
  namespace uni = wevi_proto::unicode;
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const uni::Decoded d = uni::decode_at(text, i);
    const std::string_view piece = text.substr(i, d.len);
    i += d.len;
    if (d.valid && (uni::is_white_space(d.value) || d.value == U'-')) continue;
    if (d.valid && d.value >= U'a' && d.value <= U'z') {
      out += static_cast<char>(d.value - U'a' + U'A');
      continue;
    }
    out += piece;
  }
  return out;
}

bool looks_like_dynamic_token(std::string_view text) {
  const std::string code = normalize_dynamic_token_input(text);
  return code.size() == kDynamicTokenLength &&
         std::ranges::all_of(code, [](char c) { return kDynamicTokenAlphabet.find(c) != std::string_view::npos; });
}

std::string dynamic_token_display_form(std::string_view code) {
  if (code.size() != 8) return std::string(code);
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

}  // namespace wevi_zivara_app_lib::agent_host
