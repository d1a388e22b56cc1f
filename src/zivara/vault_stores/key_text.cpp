#include "zivara/vault_stores/key_text.hpp"

#include <algorithm>

#include "zivara/vault/text.hpp"

namespace wevi_zivara::vault_stores {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimmed_ascii_lower(std::string_view text) { return ascii_lower(vault::trim_white_space(text)); }

bool is_hex64(std::string_view text) noexcept {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace wevi_zivara::vault_stores
