#pragma once
// The direct stage's call into the hole-punch step: the inputs it hands
// over and the step itself. Until the hole-punch step is built,
// `run_hole_punch_step` arranges nothing and yields no address, so the
// direct stage probes only the node's own candidates.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "zivara/cloud/client/cloud_client.hpp"

namespace wevi_zivara::cloud {

// What the hole-punch step is given: the addresses it returns are probed.
struct PunchStepInputs {
  std::shared_ptr<const CloudClient> cloud;  // none: no cloud session
  std::optional<std::string> access_token;
  std::string target_device_id;
  std::string controller_device_id, controller_device_name, controller_os;
  std::chrono::milliseconds stun_timeout{0};
  bool advertise_ipv6_lan = false;
};

asio::awaitable<std::vector<std::string>> run_hole_punch_step(PunchStepInputs in);

}  // namespace wevi_zivara::cloud
