#include "proto/cloud_util/sodium.hpp"

#include <sodium.h>

namespace wevi_proto::cloud_util {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace wevi_proto::cloud_util
