/*
 * Holds one process-wide atomic flag, false until a caller sets it.
 */
#include "zivara/cloud/client/relay_preference.hpp"

namespace wevi_zivara::cloud {

std::atomic<bool>& prefer_official_relay_only() {
  static std::atomic<bool> value{false};
  return value;
}

}  // namespace wevi_zivara::cloud
