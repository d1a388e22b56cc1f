#pragma once
// Every 32-byte encoding of an Ed25519 point of small order, for the tests of the
// identity-key checks: the y values 0, 1, p - 1 and the two of order 8 with either sign
// bit, and the non-canonical p (= 0) and p + 1 (= 1), also with either sign bit.

#include <string>
#include <vector>

namespace wevi_test {

inline std::vector<std::string> small_order_key_hexes() {
  const std::string ff30(60, 'f');
  const std::string ys[] = {
      "00" + std::string(62, '0'),
      "01" + std::string(62, '0'),
      "ec" + ff30 + "7f",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "ed" + ff30 + "7f",
      "ee" + ff30 + "7f",
  };
  std::vector<std::string> out;
  for (const std::string& y : ys) {
    out.push_back(y);
    // The same y with the sign bit of x set.
    std::string negative = y;
    const int top = std::stoi(y.substr(62), nullptr, 16) | 0x80;
    static constexpr char kHex[] = "0123456789abcdef";
    negative[62] = kHex[top >> 4];
    negative[63] = kHex[top & 15];
    out.push_back(negative);
  }
  return out;
}

// The forgery a small-order key allows: R = the identity point, S = 0. With the key
// 0100...00 it satisfies the verification equation for every message.
inline std::string identity_r_zero_s_signature_hex() { return "01" + std::string(126, '0'); }

}  // namespace wevi_test
