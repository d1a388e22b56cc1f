// Every reply the cloud client reads, on arbitrary input (all of it comes from the network
// or the data directory). The first byte picks the reader, the rest is the body. Reading
// never crashes; the text and buffered readers agree; whatever reads writes back to an equal
// record; a failed read through the calls' reader keeps its prefix. The failed-reply text is
// never empty and, unless the body names its own error, has the "HTTP" form.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/fuzz_target.hpp"
#include "support/record_forms.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/reply.hpp"
#include "zivara/cloud/client/reply_records.hpp"
#include "zivara/cloud/client/session_file.hpp"

namespace fuzz_cloud_replies {

namespace {

using namespace wevi_proto::cloud;
using namespace wevi_zivara::cloud;
using wevi_fuzz::check;

template <class T>
void reply(std::string_view body) {
  const auto read = wevi_fuzz::reads_alike<T>(body);
  HttpResponse r;
  r.status = 200;
  r.body = std::string(body);
  auto decoded = decode_body<T>(r, "prefix: ");
  check(decoded.has_value() == read.has_value());
  if (!decoded) check(decoded.error().starts_with("prefix: ") && decoded.error().size() > 8);
}

void error_text(std::string_view data) {
  if (data.size() < 2) return;
  const long status = 100 + (static_cast<unsigned char>(data[0]) << 8 | static_cast<unsigned char>(data[1])) % 500;
  const std::string_view body = data.substr(2);
  const std::string text = CloudClient::extract_err_message(status, body);
  check(!text.empty());
  const auto parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  const bool names_its_error =
      parsed.is_object() &&
      ((parsed.contains("error") && parsed["error"].is_string()) ||
       (!parsed.contains("error") && parsed.contains("message") && parsed["message"].is_string()));
  if (!names_its_error) check(text.starts_with("HTTP " + std::to_string(status) + " "));
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_cloud_replies)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 21) {
    case 0:
      reply<wire::WhoAmIBody>(body);
      break;
    case 1:
      reply<wire::LatestDto>(body);
      break;
    case 2:
      reply<wire::Envelope>(body);
      break;
    case 3:
      reply<wire::ChangelogWrap>(body);
      break;
    case 4:
      reply<PersistedCloudSession>(body);
      break;
    case 5:
      reply<RelayNodesBody>(body);
      break;
    case 6:
      reply<StandbySelfHostedConfig>(body);
      break;
    case 7:
      reply<CloudPolicyRefreshResponse>(body);
      break;
    case 8:
      reply<CloudLoginResponse>(body);
      break;
    case 9:
      reply<CloudUserProfileResponse>(body);
      break;
    case 10:
      reply<CloudForgotPasswordResponse>(body);
      break;
    case 11:
      reply<CloudAppSsoPollResponse>(body);
      break;
    case 12:
      reply<std::vector<PublicOAuthProviderBrief>>(body);
      break;
    case 13:
      reply<CloudQrCreateResponse>(body);
      break;
    case 14:
      reply<CloudQrStatusResponse>(body);
      break;
    case 15:
      reply<CloudDeviceEnrollCreateResponse>(body);
      break;
    case 16:
      reply<CloudFeedbackSubmitResponse>(body);
      break;
    case 17:
      reply<CloudFeedbackLookupResponse>(body);
      break;
    case 18:
      reply<std::vector<MeshNodeSummary>>(body);
      break;
    case 19:
      reply<ClientOtaManifestResponse>(body);
      break;
    case 20:
      error_text(body);
      break;
  }
  return 0;
}

}  // namespace fuzz_cloud_replies
