// The agent tries the resolved base addresses in turn, and a connection that
// worked sends it back to the primary.
#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace wevi_test {
namespace {

class AgentRotation : public AgentTest {
 protected:
  AgentRotation() : AgentTest({"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {}

  // Waits for the next failed attempt, then lets the pause pass.
  void failed_attempt_then_pause() {
    ASSERT_TRUE(eventually([&] { return handle->last_error().has_value(); }));
    EXPECT_TRUE(handle->last_error()->starts_with("signal connect failed: "));
    (void)handle->last_error_cell->with([](std::optional<std::string>& e) { e.reset(); });
    clock.advance(1200ms);
  }
};

TEST_F(AgentRotation, AFailedBaseGivesWayToTheNextAndSuccessResetsToThePrimary) {
  const auto primary = cloud.base_url_on("127.0.0.2");
  // The primary also given as a fallback is tried once per round.
  fallbacks = {primary, cloud.base_url_on("127.0.0.3"), cloud.base_url_on("127.0.0.4")};
  ASSERT_TRUE(cloud.listener("127.0.0.2", false));
  start(primary);
  failed_attempt_then_pause();
  auto first = registered_conn();
  EXPECT_EQ(first.host, "127.0.0.3");

  ASSERT_TRUE(cloud.listener("127.0.0.2", true));
  ASSERT_TRUE(cloud.signal_drop(first.conn));
  ASSERT_TRUE(eventually([&] { return !handle->online->load(); }));
  clock.advance(1200ms);
  auto second = registered_conn(2);
  EXPECT_EQ(second.host, "127.0.0.2");
}

TEST_F(AgentRotation, AfterEveryBaseFailedTheFourthAttemptIsThePrimary) {
  fallbacks = {cloud.base_url_on("127.0.0.3"), cloud.base_url_on("127.0.0.4")};
  for (const char* h : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) ASSERT_TRUE(cloud.listener(h, false));
  start(cloud.base_url_on("127.0.0.2"));
  failed_attempt_then_pause();
  failed_attempt_then_pause();
  ASSERT_TRUE(eventually([&] { return handle->last_error().has_value(); }));
  // Everything is up again: the address of the fourth attempt answers.
  for (const char* h : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) ASSERT_TRUE(cloud.listener(h, true));
  clock.advance(1200ms);
  auto conn = registered_conn();
  EXPECT_EQ(conn.host, "127.0.0.2");
}

TEST_F(AgentRotation, TheThirdAttemptReachesTheLastFallback) {
  fallbacks = {cloud.base_url_on("127.0.0.3"), cloud.base_url_on("127.0.0.4")};
  ASSERT_TRUE(cloud.listener("127.0.0.2", false));
  ASSERT_TRUE(cloud.listener("127.0.0.3", false));
  start(cloud.base_url_on("127.0.0.2"));
  failed_attempt_then_pause();
  failed_attempt_then_pause();
  auto conn = registered_conn();
  EXPECT_EQ(conn.host, "127.0.0.4");
}

}  // namespace
}  // namespace wevi_test
