// A room of the user's own relay: the controller's room URL built from what the user
// typed, the checks before any connection, and our host reached in its room.
#include "zivara/cloud/relay/self_hosted_room.hpp"

#include "proto/url/percent.hpp"
#include "relay_host_support.hpp"

namespace wevi_test {
namespace {

using wevi_zivara::cloud::connect_self_hosted_room;
using wevi_zivara::cloud::self_hosted_room_url;
using wevi_zivara::cloud::SelfHostedRoomRequest;

const std::string kNoKey = "自建节点必须配置连接密钥（Access Key），未携带密钥的连接一律拒绝";
const std::string kShortKey = "自建节点连接密钥（Access Key）长度不能少于 8 位";

TEST(SelfHostedRoomUrl, IsBuiltFromTheTypedAddressRoomAndKey) {
  const struct {
    const char *address, *room, *key, *url;
  } cases[] = {
      {"https://relay.example.net/", " ABC123 ", "k-123456",
       "wss://relay.example.net/v1/relay/ABC123?role=controller&token=k-123456"},
      {"192.0.2.10", "room1", "12345678", "ws://192.0.2.10:17690/v1/relay/room1?role=controller&token=12345678"},
      {"ws://10.1.2.3:9000", "r", " a&b+c=d/e ",
       "ws://10.1.2.3:9000/v1/relay/r?role=controller&token=a%26b%2Bc%3Dd%2Fe"},
      // A room cannot bring a query, a role or a path of its own.
      {"ws://10.1.2.3:9000", "x?role=host&token=y", "12345678",
       "ws://10.1.2.3:9000/v1/relay/x%3Frole%3Dhost%26token%3Dy?role=controller&token=12345678"},
      {"ws://10.1.2.3:9000", "../admin", "12345678",
       "ws://10.1.2.3:9000/v1/relay/..%2Fadmin?role=controller&token=12345678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto url = self_hosted_room_url(c.address, c.room, std::string_view(c.key));
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, c.url);
  }
}

TEST(SelfHostedRoomUrl, ChecksAddressThenRoomThenKey) {
  const struct {
    const char *address, *room;
    std::optional<std::string_view> key;
    std::string error;
  } cases[] = {
      {" / ", "", std::nullopt, "private cloud node address cannot be empty"},
      {"ftp://relay.example", "r", "12345678",
       "unsupported node URL scheme (use ws://, wss://, http://, https://, or host:port)"},
      {"relay.example", "  ", "12345678", std::string(wevi_zivara::cloud::relay_text::kEmptyRoom)},
      {"relay.example", "r", std::nullopt, kNoKey},
      {"relay.example", "r", "   ", kNoKey},
      {"relay.example", "r", "1234567", kShortKey},
      {"relay.example", "r", " 1234567 ", kShortKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto url = self_hosted_room_url(c.address, c.room, c.key);
    ASSERT_FALSE(url) << *url;
    EXPECT_EQ(url.error(), c.error);
  }
}

class SelfHostedRoom : public CloudReportsTest {
 protected:
  SelfHostedRoomRequest request(std::string room, std::optional<std::string> key) const {
    return {kFixturePin,   "127.0.0.1:" + std::to_string(cloud_.port()), std::move(room), "Room Controller", "linux",
            std::move(key)};
  }
};

TEST_F(SelfHostedRoom, AShortKeyStopsBeforeAnyConnection) {
  auto r = run(connect_self_hosted_room(request("room-short", "1234567")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kShortKey);
  EXPECT_TRUE(cloud_.requests_for("/v1/relay/room-short").empty());
}

TEST_F(SelfHostedRoom, OurControllerMeetsOurHostInItsRoom) {
  RelayHostStage stage(cloud_);
  ASSERT_TRUE(stage.start()) << stage.describe();
  const std::string room = unique_name("room");
  const std::string key = "room key+/" + random_token();
  ASSERT_TRUE(stage.wait_in_room("ws://127.0.0.1:" + std::to_string(cloud_.port()), room, key)) << stage.describe();

  auto client = run(connect_self_hosted_room(request(" " + room + " ", " " + key + " ")));
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ((*client)->identity.host_id, stage.host_id());
  EXPECT_EQ((*client)->identity.relay_kind, 2);
  const auto dials = cloud_.requests_for("/v1/relay/" + room);
  ASSERT_EQ(dials.size(), 2u);  // the host's leg, then ours
  EXPECT_EQ(dials[1].value("query", ""), "role=controller&token=" + wevi_proto::url::percent_encode(key));
  (*client)->disconnect();
}

}  // namespace
}  // namespace wevi_test
