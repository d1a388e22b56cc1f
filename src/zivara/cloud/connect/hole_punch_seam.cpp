#include "zivara/cloud/connect/hole_punch_seam.hpp"

namespace wevi_zivara::cloud {

asio::awaitable<std::vector<std::string>> run_hole_punch_step(PunchStepInputs) { co_return std::vector<std::string>{}; }

}  // namespace wevi_zivara::cloud
