#pragma once
// Public key and id texts as the stores compare them.

#include <string>
#include <string_view>

namespace wevi_zivara::vault_stores {

// ASCII letters in lower case, every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Surrounding white space removed, ASCII letters in lower case.
std::string trimmed_ascii_lower(std::string_view text);

// Exactly 64 hex digits (either case).
bool is_hex64(std::string_view text) noexcept;

}  // namespace wevi_zivara::vault_stores
