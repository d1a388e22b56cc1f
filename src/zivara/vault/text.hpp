#pragma once
// Text helpers for secrets, ids and key files: code-point walks, white space and the
// hex form of bytes, all on the shared Unicode and hex rules.

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/cloud_util/hex.hpp"
#include "proto/cloud_util/hex_decode.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/vault/common.hpp"

namespace wevi_zivara::vault {

// Vault code and the stores above it trim ids, PINs and file texts with this name.
using wevi_proto::unicode::trim_white_space;

// Calls fn(code point, encoded bytes) for each UTF-8 sequence; an invalid byte is passed
// alone with the code point U+FFFD.
template <class Fn>
void for_each_code_point(std::string_view text, Fn&& fn);

// The one hex form of stored files and wire values: two lower-case digits per byte.
using wevi_proto::cloud::hex_encode;

// Removes surrounding white space, accepts either case; fails with "odd hex length" or
// "invalid hex char '<c>'".
inline Result<Bytes> hex_decode(std::string_view text) { return wevi_proto::cloud::hex_decode_vec(text); }

template <class Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const wevi_proto::unicode::Decoded d = wevi_proto::unicode::decode_at(text, pos);
    const std::size_t len = d.valid ? d.len : 1;
    fn(d.valid ? d.value : U'\uFFFD', text.substr(pos, len));
    pos += len;
  }
}

}  // namespace wevi_zivara::vault
