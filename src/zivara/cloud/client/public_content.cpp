// Public content of the cloud for the product: the change log.
#include <vector>

#include "proto/unicode/utf8.hpp"
#include "proto/url/percent.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/reply.hpp"

namespace wevi_zivara::cloud {

using wevi_proto::cloud::PublicChangelogEntry;
using namespace wevi_proto::json;

// The reply records of this file (named, not file-local: the record kit defines every codec).
namespace wire {
// The change-log reply: its "items" (none when absent).
struct ChangelogWrap {
  std::vector<PublicChangelogEntry> items;
};
WEVI_JSON_RECORD(ChangelogWrap);
WEVI_JSON_RECORD_IMPL(ChangelogWrap, "Wrap", Positional::No,
                      defaulted("items", &ChangelogWrap::items, std::vector<PublicChangelogEntry>{}))
}  // namespace wire

namespace {

std::string product_query(std::string_view product) {
  return wevi_proto::url::percent_encode(wevi_proto::unicode::trim_white_space(product));
}

}  // namespace

asio::awaitable<std::expected<std::vector<PublicChangelogEntry>, std::string>> CloudClient::fetch_public_changelogs(
    std::string_view product) const {
  auto request = cloud_request("GET", base_url_ + "/v1/public/changelogs?product=" + product_query(product));
  if (!request) co_return std::unexpected("fetch changelogs failed: " + request.error().message);
  auto reply = co_await shared_http_.send(std::move(*request));
  if (!reply) co_return std::unexpected("fetch changelogs failed: " + reply.error().message);
  if (!reply->success()) co_return std::unexpected(extract_err_message(reply->status, body_or_empty(*reply)));
  auto wrap = decode_body<wire::ChangelogWrap>(*reply, "invalid changelogs json: ");
  if (!wrap) co_return std::unexpected(std::move(wrap.error()));
  co_return std::move(wrap->items);
}

}  // namespace wevi_zivara::cloud
