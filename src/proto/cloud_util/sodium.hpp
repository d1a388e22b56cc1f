#pragma once
// libsodium's one-time set-up (it picks its fastest code for this CPU), for
// every user of the library in this program.

namespace wevi_proto::cloud_util {

// True once the library is ready; any thread may ask, the set-up runs once.
bool sodium_ready();

}  // namespace wevi_proto::cloud_util
