#pragma once
// The official announcements the cloud publishes for the product.
#include <cstdint>
#include <string>

#include "proto/json/decl.hpp"

namespace wevi_zivara::cloud {

// JSON: "id" and "slug" required, every other member defaulted (texts empty,
// flags false, the time 0); texts must be strings (null fails), the flags
// booleans; unknown keys dropped, a repeated key refused. All 19 keys always
// written, in member order.
struct ClientAnnouncementItem {
  std::string id;
  std::string slug;
  std::string kind;
  std::string product_scope;
  std::string title_zh;
  std::string title_en;
  std::string summary_zh;
  std::string summary_en;
  std::string body_text_zh;
  std::string body_text_en;
  std::string body_html_zh;
  std::string body_html_en;
  std::string poster_image_url;
  std::string target_url;
  std::string canonical_web_url;
  bool popup_on_launch = false;
  bool pinned = false;
  std::uint64_t published_at_ms = 0;
  std::string published_date;
  friend bool operator==(const ClientAnnouncementItem&, const ClientAnnouncementItem&) = default;
};
WEVI_JSON_RECORD(ClientAnnouncementItem);

}  // namespace wevi_zivara::cloud
