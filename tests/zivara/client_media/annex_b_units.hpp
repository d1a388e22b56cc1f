// Real H.264 and HEVC from Debian's ffmpeg (libx264, libx265) for the media
// tests: the encoder commands, the access units of what they wrote, key
// frames without their parameter sets, and ffmpeg's verdict on a stream.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/peers.hpp"

namespace wevi_test::client_media {

using UnitBytes = std::vector<std::uint8_t>;

struct EncodedCodec {
  const char* name;  // also the file extension ffmpeg recognises
  bool hevc;
  std::vector<std::string> encode_args;
};

// A key frame every 30 units (units 1, 31, 61, ... counted from 1), each
// access unit opened by a delimiter.
inline const EncodedCodec kEncodedCodecs[] = {
    {"h264",
     false,
     {"-c:v", "libx264", "-x264-params", "keyint=30:min-keyint=30:scenecut=0", "-bsf:v",
      "h264_mp4toannexb,h264_metadata=aud=insert", "-f", "h264"}},
    {"hevc",
     true,
     {"-c:v", "libx265", "-x265-params", "log-level=error:keyint=30:min-keyint=30:scenecut=0:open-gop=0", "-bsf:v",
      "hevc_mp4toannexb,hevc_metadata=aud=insert", "-f", "hevc"}},
};

struct NalSpan {
  std::size_t begin;  // start code included
  std::size_t end;
  unsigned type;
};

inline std::vector<NalSpan> nals_of(const UnitBytes& b, bool hevc) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) starts.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
  std::vector<NalSpan> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t s = starts[k];
    const std::size_t payload = b[s + 2] == 1 ? s + 3 : s + 4;
    const unsigned type = hevc ? (b[payload] >> 1) & 0x3F : b[payload] & 0x1F;
    out.push_back({s, k + 1 < starts.size() ? starts[k + 1] : b.size(), type});
  }
  return out;
}

inline bool is_parameter_set(unsigned type, bool hevc) {
  return hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
}

// An encoded access unit and whether it holds parameter sets (the encoder
// writes them before every key frame).
struct AccessUnit {
  UnitBytes bytes;
  bool has_params = false;
};

// Access units split at access unit delimiters (H.264 type 9, HEVC type 35).
inline std::vector<AccessUnit> access_units(const UnitBytes& stream, bool hevc) {
  const unsigned aud = hevc ? 35 : 9;
  std::vector<AccessUnit> units;
  for (const auto& n : nals_of(stream, hevc)) {
    if (n.type == aud || units.empty()) units.emplace_back();
    auto& u = units.back();
    u.bytes.insert(u.bytes.end(), stream.begin() + n.begin, stream.begin() + n.end);
    u.has_params |= is_parameter_set(n.type, hevc);
  }
  return units;
}

inline UnitBytes without_params(const UnitBytes& unit, bool hevc) {
  UnitBytes out;
  for (const auto& n : nals_of(unit, hevc))
    if (!is_parameter_set(n.type, hevc)) out.insert(out.end(), unit.begin() + n.begin, unit.begin() + n.end);
  return out;
}

// `seconds` of ffmpeg's test pattern (320x240, 30 fps) encoded to `file`;
// its access units, none when the encoder failed.
inline std::vector<AccessUnit> encode_test_pattern(const EncodedCodec& codec, int seconds,
                                                   const std::filesystem::path& file) {
  std::vector<std::string> args = ffmpeg_test_pattern(seconds);
  args.insert(args.end(), codec.encode_args.begin(), codec.encode_args.end());
  args.push_back(file.string());
  Peer encode(args);
  EXPECT_TRUE(encode.started()) << encode.describe();
  if (encode.wait_exit() != 0) {
    ADD_FAILURE() << encode.describe();
    return {};
  }
  std::ifstream in(file, std::ios::binary);
  return access_units(UnitBytes(std::istreambuf_iterator<char>(in), {}), codec.hevc);
}

// Empty when `ffmpeg -xerror -i file -f null -` decodes the whole file
// without a word; else what went wrong.
inline std::string ffmpeg_decode_problems(const std::filesystem::path& file) {
  Peer decode(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-xerror", "-i", file.string(), "-f", "null", "-"});
  if (!decode.started()) return decode.describe();
  const auto code = decode.wait_exit();
  if (code != 0 || !decode.log().empty()) return "ffmpeg reported decoding problems: " + decode.describe();
  return {};
}

}  // namespace wevi_test::client_media
