#include "proto/cloud/mesh_registration.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::cloud {

using namespace wevi_proto::json;
using Texts = std::vector<std::string>;

WEVI_JSON_RECORD_IMPL(MeshDeviceRegistration, "MeshDeviceRegistration", Positional::YesFieldIndex,
                      required("device_id", &MeshDeviceRegistration::device_id),
                      required("display_name", &MeshDeviceRegistration::display_name),
                      required("os_platform", &MeshDeviceRegistration::os_platform),
                      required("node_kind", &MeshDeviceRegistration::node_kind),
                      defaulted("apk_flavor", &MeshDeviceRegistration::apk_flavor, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("public_key_hex", &MeshDeviceRegistration::public_key_hex, std::string{}),
                      required("wrp_port", &MeshDeviceRegistration::wrp_port),
                      defaulted("lan_addrs", &MeshDeviceRegistration::lan_addrs, Texts{}),
                      defaulted("wan_addrs", &MeshDeviceRegistration::wan_addrs, Texts{}),
                      required("requires_pin", &MeshDeviceRegistration::requires_pin),
                      defaulted("targets", &MeshDeviceRegistration::targets, std::vector<ZivaraTargetSummary>{}))

}  // namespace wevi_proto::cloud
