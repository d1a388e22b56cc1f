// Snapshot records for tests that need only their geometry.
#pragma once

#include "zivara/mcp_core/snapshot_store.hpp"

namespace wevi_test::mcp_core {

// A picture of `sw` x `sh` showing `crop` of a monitor of `mw` x `mh`.
inline wevi_zivara::mcp_core::SnapshotMeta snapshot_of(std::uint32_t sw, std::uint32_t sh, wevi_proto::CropRect crop,
                                                       std::uint32_t mw, std::uint32_t mh) {
  wevi_zivara::mcp_core::SnapshotMeta m;
  m.snapshot_width = sw;
  m.snapshot_height = sh;
  m.crop_rect = crop;
  m.monitor_width = mw;
  m.monitor_height = mh;
  return m;
}

}  // namespace wevi_test::mcp_core
