/*
 * Computes and checks proofs that a peer knows a PIN or token, each an HMAC keyed with the session
 * transcript. The computing side emits one or two hex parts, and the verifying functions recompute
 * the HMAC from their own copy of the secret and compare. Both sides must trim and normalise
 * alike, or equal secrets give different parts. The functions keep no state between calls.
 */
#include "zivara/e2ee/channel_binding.hpp"

#include <array>
#include <optional>

#include "proto/cloud_util/hmac.hpp"
#include "zivara/vault/text.hpp"

namespace wevi_zivara::e2ee {

namespace {

// Ample for a computed binding, which is at most 64 + 1 + 64 = 129 bytes.
constexpr std::size_t kMaxBindingBytes = 256;
constexpr std::size_t kPartLength = 64;

std::string mac_hex(TranscriptView transcript, std::string_view text) {
  return wevi_proto::cloud::hmac_sha256_hex(transcript, vault::as_bytes(text));
}

// The part in lower case when it is exactly 64 hex digits.
std::optional<std::array<char, kPartLength>> hex_part(std::string_view part) {
  if (part.size() != kPartLength) return std::nullopt;
  std::array<char, kPartLength> out{};
  for (std::size_t i = 0; i < kPartLength; ++i) {
    char c = part[i];
    // Folding the case first means the comparison does not depend on how the sender wrote its hex
    // digits.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out[i] = c;
  }
  return out;
}

bool equal_part(const std::array<char, kPartLength>& part, const std::string& expected) {
  return expected.size() == kPartLength &&
         vault::constant_time_equal(vault::as_bytes(std::string_view(part.data(), part.size())),
                                    vault::as_bytes(expected));
}

bool usable(TranscriptView transcript, std::string_view binding) {
  return !binding.empty() && binding.size() <= kMaxBindingBytes && !vault::is_all_zero(transcript);
}

}  // namespace

// For example, " ab-12 c" becomes "AB12C". Only ASCII letters change case; the bytes of other code
// points are copied as they are.
std::string normalize_binding_secret(std::string_view secret) {
  std::string out;
  vault::for_each_code_point(vault::trim_white_space(secret), [&](char32_t cp, std::string_view bytes) {
    if (cp == U'-' || wevi_proto::unicode::is_white_space(cp)) return;
    if (cp >= U'a' && cp <= U'z') {
      out.push_back(static_cast<char>(cp - U'a' + U'A'));
    } else {
      out.append(bytes);
    }
  });
  return out;
}

// The secret "ab-12" gives two parts, over "ab-12" and "AB12". "AB12" gives one, since normalising
// changes nothing, and so does "--", whose normalised form is empty.
std::string compute_pin_channel_binding(TranscriptView transcript, std::string_view secret) {
  const std::string_view trimmed = vault::trim_white_space(secret);
  if (trimmed.empty() || vault::is_all_zero(transcript)) return {};
  std::string primary = mac_hex(transcript, trimmed);
  const std::string normal = normalize_binding_secret(trimmed);
  if (normal.empty() || normal == trimmed) return primary;
  return primary + ":" + mac_hex(transcript, normal);
}

bool verify_exact_pin_channel_binding(TranscriptView transcript, std::string_view binding,
                                      std::string_view expected_pin) {
  const std::string_view pin = vault::trim_white_space(expected_pin);
  binding = vault::trim_white_space(binding);
  if (pin.empty() || !usable(transcript, binding)) return false;
  // Without a colon, find returns npos and substr yields the whole binding, so a one-part binding
  // needs no special case.
  auto first = hex_part(binding.substr(0, binding.find(':')));
  if (!first) return false;
  return equal_part(*first, mac_hex(transcript, pin));
}

// The match may sit in either part: a token typed as "AB12" matches in the first, while one typed
// as "ab-12" matches only in the second, where the sender put the normalised form.
bool verify_dynamic_token_channel_binding(TranscriptView transcript, std::string_view binding,
                                          std::string_view current_token) {
  const std::string token = normalize_binding_secret(current_token);
  binding = vault::trim_white_space(binding);
  if (token.empty() || !usable(transcript, binding)) return false;
  const std::string expected = mac_hex(transcript, token);
  const std::size_t colon = binding.find(':');
  const std::string_view first = binding.substr(0, colon);
  // Stays empty when there is no colon, and hex_part then rejects it by its length.
  std::string_view second;
  if (colon != std::string_view::npos) {
    second = binding.substr(colon + 1);
    second = second.substr(0, second.find(':'));
  }
  // Both parts are examined even after a match, so the time does not tell which matched.
  bool matched = false;
  for (std::string_view part : {first, second}) {
    if (auto hex = hex_part(part)) matched |= equal_part(*hex, expected);
  }
  return matched;
}

}  // namespace wevi_zivara::e2ee
