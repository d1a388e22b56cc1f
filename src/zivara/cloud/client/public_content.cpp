// Public content of the cloud for the product: the announcements and the change log.
#include "zivara/cloud/client/public_content.hpp"

#include <vector>

#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/cloud_urls.hpp"
#include "zivara/cloud/client/reply.hpp"
#include "zivara/cloud/client/reply_records.hpp"

namespace wevi_zivara::cloud {

using wevi_proto::cloud::PublicChangelogEntry;
using namespace wevi_proto::json;

using Announcement = ClientAnnouncementItem;
// The quoted keys are the wire format and may not follow a renamed member. The fallback values
// match the struct's own initialisers, so an absent key leaves what a fresh item holds; change the
// two together. The explicit std::uint64_t{0} has the member's exact type.
WEVI_JSON_RECORD_IMPL(ClientAnnouncementItem, "ClientAnnouncementItem", Positional::No,
                      required("id", &Announcement::id), required("slug", &Announcement::slug),
                      defaulted("kind", &Announcement::kind, std::string{}),
                      defaulted("product_scope", &Announcement::product_scope, std::string{}),
                      defaulted("title_zh", &Announcement::title_zh, std::string{}),
                      defaulted("title_en", &Announcement::title_en, std::string{}),
                      defaulted("summary_zh", &Announcement::summary_zh, std::string{}),
                      defaulted("summary_en", &Announcement::summary_en, std::string{}),
                      defaulted("body_text_zh", &Announcement::body_text_zh, std::string{}),
                      defaulted("body_text_en", &Announcement::body_text_en, std::string{}),
                      defaulted("body_html_zh", &Announcement::body_html_zh, std::string{}),
                      defaulted("body_html_en", &Announcement::body_html_en, std::string{}),
                      defaulted("poster_image_url", &Announcement::poster_image_url, std::string{}),
                      defaulted("target_url", &Announcement::target_url, std::string{}),
                      defaulted("canonical_web_url", &Announcement::canonical_web_url, std::string{}),
                      defaulted("popup_on_launch", &Announcement::popup_on_launch, false),
                      defaulted("pinned", &Announcement::pinned, false),
                      defaulted("published_at_ms", &Announcement::published_at_ms, std::uint64_t{0}),
                      defaulted("published_date", &Announcement::published_date, std::string{}))

asio::awaitable<std::expected<std::vector<ClientAnnouncementItem>, std::string>>
CloudClient::fetch_public_announcements() const {
  // The product is fixed here, whereas the change log takes it from its caller.
  const std::string url = urls::announcements(base_url_, "wevi-remote");
  // The request is built without an access token, so this works before anyone has signed in. The
  // error prefixes of this call are Chinese, and the caller receives them as part of the text.
  auto reply = co_await send_resilient_or(
      *this, [&](const HttpClient&) { return cloud_request("GET", url); }, "拉取官方公告失败: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Only the status is reported; the body of a failed reply is dropped.
  if (!reply->success()) co_return std::unexpected("官方公告服务状态 " + describe_status(reply->status));
  // The list arrives wrapped in an object. A body of {} decodes to an empty list and counts as
  // success, so no announcements and a failed fetch stay distinct for the caller.
  auto envelope = decode_body<wire::Envelope>(*reply, "解析官方公告失败: ");
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  // The explicit move matters: `items` is a member of a local, which co_return would otherwise
  // copy.
  co_return std::move(envelope->items);
}

asio::awaitable<std::expected<std::vector<PublicChangelogEntry>, std::string>> CloudClient::fetch_public_changelogs(
    std::string_view product) const {
  // This goes out once on the shared client, not through the resilient sender, so a failed send is
  // returned straight away. The result of cloud_request is handed over unchecked because send_once
  // takes an expected: a request that could not be built comes back as the same kind of prefixed
  // error. `product` is read when the awaitable starts, so it must still be alive then.
  auto reply = co_await send_once(shared_http_, cloud_request("GET", urls::changelogs(base_url_, product)),
                                  "fetch changelogs failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Here, unlike for the announcements, the body of the failed reply helps to form the error text.
  if (!reply->success()) co_return std::unexpected(err_message(*reply));
  auto wrap = decode_body<wire::ChangelogWrap>(*reply, "invalid changelogs json: ");
  if (!wrap) co_return std::unexpected(std::move(wrap.error()));
  // Only the list leaves the wrapper; a reply without "items" gives an empty one.
  co_return std::move(wrap->items);
}

}  // namespace wevi_zivara::cloud
