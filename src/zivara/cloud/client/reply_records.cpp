/*
 * Binds the reply structs to their JSON keys, which is what lets decode_body turn a body into a
 * typed value. Envelope and ChangelogWrap are only wrappers: the public content calls decode them
 * and pass on the items. The quoted keys, not the member names, must match the cloud's replies, as
 * "publishedAt" for `published_at` shows.
 */
#include "zivara/cloud/client/reply_records.hpp"

#include "proto/json/record.hpp"

namespace wevi_zivara::cloud::wire {

using wevi_proto::cloud::PublicChangelogEntry;
using namespace wevi_proto::json;

// A body of {} gives an empty `observed_ip`, while {"observed_ip":null} fails, because a default
// stands in only for an absent key.
WEVI_JSON_RECORD_IMPL(WhoAmIBody, "WhoAmIBody", Positional::No,
                      defaulted("observed_ip", &WhoAmIBody::observed_ip, std::string{}))

WEVI_JSON_RECORD_IMPL(MirrorDto, "MirrorDto", Positional::No, required("url", &MirrorDto::url),
                      defaulted("primary", &MirrorDto::primary, false))

WEVI_JSON_RECORD_IMPL(LatestDto, "LatestDto", Positional::No, required("version", &LatestDto::version),
                      defaulted("publishedAt", &LatestDto::published_at, std::string{}),
                      defaulted("fileName", &LatestDto::file_name, std::string{}),
                      optional("fileSizeBytes", &LatestDto::file_size_bytes),
                      optional("fileSizeMb", &LatestDto::file_size_mb),
                      defaulted("sha256", &LatestDto::sha256, std::string{}),
                      optional("downloadUrl", &LatestDto::download_url),
                      defaulted("mirrors", &LatestDto::mirrors, std::vector<MirrorDto>{}),
                      optional("signedInstaller", &LatestDto::signed_installer))

WEVI_JSON_RECORD_IMPL(Envelope, "Envelope", Positional::No,
                      defaulted("items", &Envelope::items, std::vector<ClientAnnouncementItem>{}))

WEVI_JSON_RECORD_IMPL(ChangelogWrap, "Wrap", Positional::No,
                      defaulted("items", &ChangelogWrap::items, std::vector<PublicChangelogEntry>{}))

}  // namespace wevi_zivara::cloud::wire
