#pragma once
// The reply records that only the cloud calls read (the other replies are
// records of src/proto).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/account_ota/manifest.hpp"
#include "proto/json/decl.hpp"
#include "zivara/cloud/client/public_content.hpp"

namespace wevi_zivara::cloud::wire {

// GET "/v1/rendezvous/whoami": `observed_ip` empty when absent; null or a
// non-text value refused.
struct WhoAmIBody {
  std::string observed_ip;
  friend bool operator==(const WhoAmIBody&, const WhoAmIBody&) = default;
};
WEVI_JSON_RECORD(WhoAmIBody);

// One download mirror of a release: "url" required, "primary" false when absent.
struct MirrorDto {
  std::string url;
  bool primary = false;
  friend bool operator==(const MirrorDto&, const MirrorDto&) = default;
};
WEVI_JSON_RECORD(MirrorDto);

// GET "/v1/releases/latest": "version" required; the texts empty when absent
// (null refused) except "downloadUrl", which may be null; sizes unsigned or null.
struct LatestDto {
  std::string version;
  std::string published_at;
  std::string file_name;
  std::optional<std::uint64_t> file_size_bytes;
  std::optional<std::uint64_t> file_size_mb;
  std::string sha256;
  std::optional<std::string> download_url;
  std::vector<MirrorDto> mirrors;
  // "signedInstaller": the release's signed installer record; absent or
  // null when the release has none (nothing is then downloaded).
  std::optional<wevi_proto::cloud::SignedClientOtaArtifact> signed_installer;
  friend bool operator==(const LatestDto&, const LatestDto&) = default;
};
WEVI_JSON_RECORD(LatestDto);

// The announcements and change-log replies: their "items" (none when absent).
struct Envelope {
  std::vector<ClientAnnouncementItem> items;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};
WEVI_JSON_RECORD(Envelope);
struct ChangelogWrap {
  std::vector<wevi_proto::cloud::PublicChangelogEntry> items;
  friend bool operator==(const ChangelogWrap&, const ChangelogWrap&) = default;
};
WEVI_JSON_RECORD(ChangelogWrap);

}  // namespace wevi_zivara::cloud::wire
