#include "proto/account_ota/manifest.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::cloud {

using namespace wevi_proto::json;

using Entry = PublicChangelogEntry;
WEVI_JSON_RECORD_IMPL(PublicChangelogEntry, "PublicChangelogEntry", Positional::YesFieldIndex,
                      required("version", &Entry::version), required("date", &Entry::date),
                      required("product", &Entry::product), required("title_zh", &Entry::title_zh),
                      required("title_en", &Entry::title_en),
                      defaulted("items_zh", &Entry::items_zh, std::vector<std::string>{}),
                      defaulted("items_en", &Entry::items_en, std::vector<std::string>{}))

using M = ClientOtaManifestResponse;
WEVI_JSON_RECORD_IMPL(ClientOtaManifestResponse, "ClientOtaManifestResponse", Positional::YesFieldIndex,
                      required("product", &M::product), required("platform_slot", &M::platform_slot),
                      required("authority_pubkey_hex", &M::authority_pubkey_hex),
                      required("recommended_action", &M::recommended_action),
                      defaulted("is_major_baseline_update", &M::is_major_baseline_update, false),
                      defaulted("ui_bundle", &M::ui_bundle, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("core_patch", &M::core_patch, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("latest_full_version", &M::latest_full_version, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("latest_full_url", &M::latest_full_url, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("latest_full_sha256", &M::latest_full_sha256, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("latest_full_size_bytes", &M::latest_full_size_bytes, std::uint64_t{0}),
                      defaulted("latest_full_file_name", &M::latest_full_file_name, std::string{}),
                      defaulted("target_changelog", &M::target_changelog, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("full_installer", &M::full_installer, std::nullopt, Emit::OmitIfAbsent))

}  // namespace wevi_proto::cloud
