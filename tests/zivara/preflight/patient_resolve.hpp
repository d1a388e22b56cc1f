#pragma once
// The system resolver under a limit a busy machine meets. Its own 70 ms bound
// is a production figure: a literal looked up on a loaded blocking pool can
// miss it, and these tests check what is sent, not how fast names resolve.
#include <string>
#include <utility>

#include "support/peers.hpp"
#include "zivara/preflight/stun_client.hpp"

namespace wevi_test {

inline wevi_zivara::preflight::StunResolve patient_system_resolve() {
  return [](std::string endpoint, wevi_zivara::preflight::Duration) {
    return wevi_zivara::preflight::system_stun_resolve()(std::move(endpoint), kReadyLimit);
  };
}

}  // namespace wevi_test
