#include "proto/wire/video_codec.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::wire {

// Names match exactly, no aliases; content buffered before its tag may also
// give the variant index 0..6.
const json::EnumTable<VideoFrameCodec>& json_enum_table(json::Tag<VideoFrameCodec>) {
  static constexpr std::string_view kNames[] = {"RawRgba", "ZlibRgba",   "H264AnnexB",     "HevcAnnexB",
                                                "Png",     "ZlibRgb565", "ZlibRgb565Delta"};
  static const auto kValues = json::enum_sequence<VideoFrameCodec, std::size(kNames)>();
  static const json::EnumTable<VideoFrameCodec> table{kNames, kValues, kNames, true};
  return table;
}

}  // namespace wevi_proto::wire
