#include "proto/event/tunnel_events.hpp"

#include "proto/event/debug_forms.hpp"
#include "proto/json/record.hpp"

namespace wevi_proto::event {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(LoopbackTunnelOpened, "LoopbackTunnelOpened", Positional::No,
                      required("tunnel_id", &LoopbackTunnelOpened::tunnel_id),
                      required("zivara_loopback_port", &LoopbackTunnelOpened::zivara_loopback_port))

WEVI_JSON_RECORD_IMPL(LoopbackTunnelData, "LoopbackTunnelData", Positional::No,
                      required("tunnel_id", &LoopbackTunnelData::tunnel_id),
                      debug_as(required("data_base64", &LoopbackTunnelData::data_base64), debug_payload),
                      required("eof", &LoopbackTunnelData::eof))

WEVI_JSON_RECORD_IMPL(LoopbackTunnelClosed, "LoopbackTunnelClosed", Positional::No,
                      required("tunnel_id", &LoopbackTunnelClosed::tunnel_id),
                      required("reason", &LoopbackTunnelClosed::reason))

WEVI_JSON_RECORD_IMPL(TcpTunnelOpened, "TcpTunnelOpened", Positional::No,
                      required("stream_id", &TcpTunnelOpened::stream_id),
                      optional("resolved_addr", &TcpTunnelOpened::resolved_addr, Emit::OmitIfAbsent))

}  // namespace wevi_proto::event
