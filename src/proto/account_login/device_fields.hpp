// The calling device as five request bodies of the cloud API describe it
// (sign-in, registration, QR challenge, single sign-on start, enrolment
// redeem): six keys in one fixed order, flat in each body.
#pragma once

#include <optional>
#include <string>

#include "proto/target/kinds.hpp"

namespace wevi_proto::cloud {

// Request records that carry the device derive from this, and list its keys
// where the body places them with WEVI_CLOUD_DEVICE_FIELDS(Record) in their
// field table.
struct CloudDeviceFields {
  std::string device_id;    // the device identity
  std::string device_name;  // for people
  std::string os_platform;  // "linux" from this program
  ZivaraNodeKind node_kind = ZivaraNodeKind::LinuxDesktop;
  std::optional<AndroidApkFlavor> apk_flavor;  // key left out when none
  std::string public_key_hex;                  // Ed25519 identity key, 64 lower-case hex digits
  friend bool operator==(const CloudDeviceFields&, const CloudDeviceFields&) = default;
};

}  // namespace wevi_proto::cloud

// For field tables only (needs "proto/json/record.hpp").
#define WEVI_CLOUD_DEVICE_FIELDS(T)                                                                            \
  ::wevi_proto::json::required<T, std::string>("device_id", &T::device_id),                                    \
      ::wevi_proto::json::required<T, std::string>("device_name", &T::device_name),                            \
      ::wevi_proto::json::required<T, std::string>("os_platform", &T::os_platform),                            \
      ::wevi_proto::json::required<T, ::wevi_proto::ZivaraNodeKind>("node_kind", &T::node_kind),               \
      ::wevi_proto::json::optional<T, ::wevi_proto::AndroidApkFlavor>("apk_flavor", &T::apk_flavor,            \
                                                                      ::wevi_proto::json::Emit::OmitIfAbsent), \
      ::wevi_proto::json::required<T, std::string>("public_key_hex", &T::public_key_hex)
