/*
 * Converts bytes to lower-case hex text and back, returning an error text instead of a partial
 * result when the input is not whole hex pairs.
 */
#include "zivara/vault/text.hpp"

#include <fmt/format.h>

namespace wevi_zivara::vault {

std::string hex_encode(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high four bits come first: 0x3F gives '3' (0x3F >> 4 = 3), then 'f' (0x3F & 0x0F =
        // 15).
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<Bytes> hex_decode(std::string_view text) {
    text = trim_white_space(text);
    // Checked after trimming, so "3f\n" counts as two digits; blank text decodes to no bytes.
    if (text.size() % 2 != 0) return std::unexpected(std::string("odd hex length"));
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            const char bad = hi < 0 ? text[2 * i] : text[2 * i + 1];
            // The bytes decoded so far may be part of a key, so they are wiped before the buffer
            // is freed.
            secure_zero(out);
            return std::unexpected(fmt::format("invalid hex char '{}'", bad));
        }
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return out;
}

}  // namespace wevi_zivara::vault
