// `TouchSlotCommand`: one multitouch contact, as a multitouch packet carries
// it and as the controller's commands receive it.
#pragma once

#include <cstdint>

#include "proto/json/decl.hpp"

namespace wevi_proto::wire {

struct TouchSlotCommand {
  std::uint32_t slot = 0;        // contact number; only its low 8 bits travel in a packet
  std::int32_t tracking_id = 0;  // negative (-1) when the contact is lifted
  std::uint32_t x = 0;           // pixels, or 1/65535 of the display when the packet is normalized
  std::uint32_t y = 0;
  std::uint16_t pressure = 0;  // 0: not pressing

  // Down: tracking id 0 or more and some pressure.
  bool active() const { return tracking_id >= 0 && pressure != 0; }
  friend bool operator==(const TouchSlotCommand&, const TouchSlotCommand&) = default;
};
WEVI_JSON_RECORD(TouchSlotCommand);

}  // namespace wevi_proto::wire
