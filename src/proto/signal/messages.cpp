#include "proto/signal/messages.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::cloud::signal {

using namespace wevi_proto::json;
using Strings = std::vector<std::string>;

WEVI_JSON_RECORD_IMPL(AuthenticateSession, "AuthenticateSession", Positional::No,
                      required("access_token", &AuthenticateSession::access_token),
                      defaulted("controller_device_id", &AuthenticateSession::controller_device_id, std::string{}))

WEVI_JSON_RECORD_IMPL(RegisterDevice, "RegisterDevice", Positional::No,
                      required("access_token", &RegisterDevice::access_token),
                      required("registration", &RegisterDevice::registration))

WEVI_JSON_RECORD_IMPL(Registered, "Registered", Positional::No, required("device_id", &Registered::device_id),
                      required("nodes", &Registered::nodes),
                      optional("network_profile", &Registered::network_profile, Emit::OmitIfAbsent),
                      defaulted("relay_nodes", &Registered::relay_nodes, std::vector<OfficialRelayNodeCert>{},
                                Emit::OmitIfEmpty),
                      defaulted("display_name", &Registered::display_name, std::string{}),
                      defaulted("avatar", &Registered::avatar, std::string{}))

WEVI_JSON_RECORD_IMPL(Heartbeat, "Heartbeat", Positional::No, required("device_id", &Heartbeat::device_id),
                      required("targets", &Heartbeat::targets),
                      defaulted("lan_addrs", &Heartbeat::lan_addrs, Strings{}, Emit::OmitIfEmpty),
                      defaulted("wan_addrs", &Heartbeat::wan_addrs, Strings{}, Emit::OmitIfEmpty))

WEVI_JSON_RECORD_IMPL(HeartbeatAck, "HeartbeatAck", Positional::No,
                      defaulted("server_time_ms", &HeartbeatAck::server_time_ms, std::uint64_t{0}))

WEVI_JSON_RECORD_IMPL(DirectorySnapshot, "DirectorySnapshot", Positional::No,
                      required("nodes", &DirectorySnapshot::nodes))

WEVI_JSON_RECORD_IMPL(RelayOpen, "RelayOpen", Positional::No, required("session_id", &RelayOpen::session_id),
                      required("host_device_id", &RelayOpen::host_device_id),
                      required("relay_ws_url", &RelayOpen::relay_ws_url),
                      required("host_token", &RelayOpen::host_token),
                      defaulted("is_self_hosted", &RelayOpen::is_self_hosted, false),
                      optional("relay_cert", &RelayOpen::relay_cert, Emit::OmitIfAbsent))

using Bridge = EphemeralSelfHostedBridge;
WEVI_JSON_RECORD_IMPL(EphemeralSelfHostedBridge, "EphemeralSelfHostedBridge", Positional::No,
                      required("target_device_id", &Bridge::target_device_id),
                      required("session_id", &Bridge::session_id), required("relay_ws_url", &Bridge::relay_ws_url),
                      required("host_token", &Bridge::host_token))

WEVI_JSON_RECORD_IMPL(PunchHoleRequest, "PunchHoleRequest", Positional::No,
                      required("target_device_id", &PunchHoleRequest::target_device_id),
                      required("session_id", &PunchHoleRequest::session_id),
                      required("controller_addrs", &PunchHoleRequest::controller_addrs))

WEVI_JSON_RECORD_IMPL(PunchHoleOffer, "PunchHoleOffer", Positional::No,
                      required("session_id", &PunchHoleOffer::session_id),
                      required("controller_device_id", &PunchHoleOffer::controller_device_id),
                      required("peer_addrs", &PunchHoleOffer::peer_addrs))

WEVI_JSON_RECORD_IMPL(PunchHoleReady, "PunchHoleReady", Positional::No,
                      required("target_device_id", &PunchHoleReady::target_device_id),
                      required("session_id", &PunchHoleReady::session_id),
                      required("host_addrs", &PunchHoleReady::host_addrs))

WEVI_JSON_RECORD_IMPL(ProfileUpdated, "ProfileUpdated", Positional::No,
                      required("display_name", &ProfileUpdated::display_name),
                      defaulted("avatar", &ProfileUpdated::avatar, std::string{}),
                      defaulted("updated_at_ms", &ProfileUpdated::updated_at_ms, std::uint64_t{0}))

WEVI_JSON_RECORD_IMPL(NetworkProfileUpdated, "NetworkProfileUpdated", Positional::No,
                      required("network_profile", &NetworkProfileUpdated::network_profile))

WEVI_JSON_RECORD_IMPL(CloudEndpointMigrated, "CloudEndpointMigrated", Positional::No,
                      required("directive", &CloudEndpointMigrated::directive))

WEVI_JSON_RECORD_IMPL(ZivaraAccountSignOut, "ZivaraAccountSignOut", Positional::No,
                      required("target_device_id", &ZivaraAccountSignOut::target_device_id),
                      defaulted("reason", &ZivaraAccountSignOut::reason, std::string{}))

WEVI_JSON_RECORD_IMPL(RelayTrafficReceipt, "RelayTrafficReceipt", Positional::No,
                      required("session_id", &RelayTrafficReceipt::session_id),
                      required("role", &RelayTrafficReceipt::role),
                      required("tx_bytes", &RelayTrafficReceipt::tx_bytes),
                      required("rx_bytes", &RelayTrafficReceipt::rx_bytes),
                      defaulted("closed", &RelayTrafficReceipt::closed, false))

WEVI_JSON_RECORD_IMPL(Error, "Error", Positional::No, required("code", &Error::code),
                      required("message", &Error::message))

}  // namespace wevi_proto::cloud::signal
