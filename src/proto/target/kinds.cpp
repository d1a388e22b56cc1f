#include "proto/target/kinds.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto {

WEVI_JSON_ENUM_IMPL(ZivaraNodeKind, "wevi_vm_instance", "android_device", "windows_desktop", "mac_os_desktop",
                    "linux_desktop", "linux_server", "harmony_os_mobile", "harmony_os_desktop")

WEVI_JSON_ENUM_IMPL(AndroidApkFlavor, "controller", "agent", "full")

// The fault list names the values in number order, each value's names in
// byte order.
const json::EnumTable<StreamQualityPreset>& json_enum_table(json::Tag<StreamQualityPreset>) {
  using P = StreamQualityPreset;
  static constexpr std::string_view kAccepted[] = {"auto",   "lossless", "native",   "original", "p2k",
                                                   "p4k",    "ultra",    "balanced", "p1080",    "p720",
                                                   "smooth", "low",      "ultra_low"};
  static constexpr P kValues[] = {P::Auto,     P::Original, P::Original, P::Original, P::Ultra, P::Ultra,   P::Ultra,
                                  P::Balanced, P::Balanced, P::Smooth,   P::Smooth,   P::Low,   P::UltraLow};
  static constexpr std::string_view kWritten[] = {"auto",   "original", "ultra",    "balanced",
                                                  "smooth", "low",      "ultra_low"};
  static_assert(std::size(kAccepted) == std::size(kValues));
  static const json::EnumTable<P> table{kAccepted, kValues, kWritten, false};
  return table;
}

}  // namespace wevi_proto
