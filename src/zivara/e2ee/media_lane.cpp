/*
 * Derives the ciphers and binding frames of one media lane from the session transcript, and builds
 * the relay URL for that lane. Neither function keeps state: the same transcript and lane give the
 * same material on both ends. Both refuse a lane above kMaxMediaLane.
 */
#include "zivara/e2ee/media_lane.hpp"

#include <cstring>

#include <fmt/format.h>

#include "proto/cloud/substream.hpp"
#include "zivara/e2ee/kdf.hpp"
#include "zivara/vault/text.hpp"

namespace wevi_zivara::e2ee {

namespace {

constexpr std::string_view kLaneSalt = "mola-tun-s4s9-w8-fotos-grit";

// Lane 0 uses first_lane unchanged, while lane 3 gives the numbered prefix followed by "3". Both
// ends must build identical text, since it goes into the key derivation.
std::string lane_label(std::uint8_t lane, std::string_view first_lane, std::string_view numbered) {
  if (lane == 0) return std::string(first_lane);
  return fmt::format("{}{}", numbered, lane);
}

// Same layout as a handshake frame, but types 0x11 and 0x12 keep it from passing as an init or
// accept frame.
std::array<std::uint8_t, 34> binding_frame(std::uint8_t type, const Key32& value) {
  std::array<std::uint8_t, 34> frame{};
  frame[0] = 0x7E;
  frame[1] = type;
  std::memcpy(frame.data() + 2, value.data(), value.size());
  return frame;
}

}  // namespace

Result<MediaLaneMaterial> derive_media_lane_ciphers(TranscriptView transcript, std::uint8_t lane) {
  if (lane > kMaxMediaLane) return std::unexpected(fmt::format("invalid E2EE media lane index {} (max 15)", lane));
  // An absent transcript would give every such session the same lane keys.
  if (vault::is_all_zero(transcript)) {
    return std::unexpected(std::string("refusing to derive media lane keys from all-zero transcript_id"));
  }
  const std::string key_info = lane_label(lane, "mola-tun-s4s9-w8-fotos-n3a", "mola-tun-s4s9-w7-fotos-n3a-");
  const std::string ctrl_info = lane_label(lane, "mola-tun-s4s9-w8-fotos-qlock", "mola-tun-s4s9-w7-fotos-qlock-");
  const std::string host_info = lane_label(lane, "mola-tun-s4s9-w8-fotos-plock", "mola-tun-s4s9-w7-fotos-plock-");

  // The transcript is the key material here and the salt is fixed, so lanes of one session share
  // prk and are separated by their info labels alone.
  std::optional<Key32> prk = hkdf_extract(vault::as_bytes(kLaneSalt), transcript);
  Key32 lane_key;
  Key32 ctrl_bind;
  Key32 host_bind;
  if (!prk || !hkdf_expand(prk->span(), vault::as_bytes(key_info), lane_key.mutable_span()) ||
      !hkdf_expand(prk->span(), vault::as_bytes(ctrl_info), ctrl_bind.mutable_span()) ||
      !hkdf_expand(prk->span(), vault::as_bytes(host_info), host_bind.mutable_span())) {
    return std::unexpected(std::string("HKDF media fill failed"));
  }
  // Both ciphers take the one lane key, unlike the session with its separate c2h and h2c keys.
  auto host_cipher = WrpE2eeHalfCipher::from_raw_key(lane_key.span());
  if (!host_cipher) return std::unexpected(host_cipher.error());
  auto controller_cipher = WrpE2eeHalfCipher::from_raw_key(lane_key.span());
  if (!controller_cipher) return std::unexpected(controller_cipher.error());
  return MediaLaneMaterial{std::move(*host_cipher), binding_frame(0x11, ctrl_bind), binding_frame(0x12, host_bind),
                           std::move(*controller_cipher)};
}

// For lane 2, "/v1/relay/abc/?t=1" becomes "/v1/relay/abc__media_2?t=1".
std::optional<std::string> derive_media_relay_lane_ws_url(std::string_view session_url, std::uint8_t lane) {
  if (lane > kMaxMediaLane) return std::nullopt;
  const std::string_view url = vault::trim_white_space(session_url);
  const std::size_t q = url.find('?');
  // The query is split off first, so slashes or a relay path inside it cannot affect the search.
  // Without a '?', substr takes the whole text.
  std::string_view base = url.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  constexpr std::string_view kRelayPath = "/v1/relay/";
  const std::size_t at = base.rfind(kRelayPath);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view sid = base.substr(at + kRelayPath.size());
  // The id must be the last path segment and not already name a substream, or a second suffix
  // would be added to it.
  if (sid.empty() || sid.find('/') != std::string_view::npos ||
      wevi_proto::cloud::split_relay_substream_sid(sid).second) {
    return std::nullopt;
  }
  std::string out(base);
  out += lane == 0 ? std::string("__media") : fmt::format("__media_{}", lane);
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

}  // namespace wevi_zivara::e2ee
