#include "zivara/cloud/connect/session_telemetry_seam.hpp"

namespace wevi_zivara::cloud {

void maybe_spawn_p2p_session_telemetry(const CloudClient*, const std::optional<std::string>&, const std::string&,
                                       const std::shared_ptr<client::WrpZivaraClient>&, TransportPathKind) {}

}  // namespace wevi_zivara::cloud
