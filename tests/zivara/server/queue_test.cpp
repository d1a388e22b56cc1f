// A session channel's size, which its consumer and the terminal's direct
// writes read without the lock, follows every push and every kind of pop.
#include <gtest/gtest.h>

#include <memory>

#include <asio/io_context.hpp>

#include "zivara/server/queue.hpp"

namespace {

namespace srv = wevi_zivara::server;

TEST(MsgQueue, SizeFollowsPushesAndEveryPop) {
  asio::io_context io;
  srv::MsgQueue<int> q(std::make_shared<srv::Wake>(io.get_executor()));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.push(i));
  EXPECT_EQ(q.size(), 3u);

  // A front item the predicate refuses stays, and so does the size.
  EXPECT_FALSE(q.try_pop_if([](int v) { return v > 1; }));
  EXPECT_EQ(q.size(), 3u);

  auto first = q.try_pop_if([](int v) { return v == 1; });
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(q.size(), 2u);

  auto second = q.try_pop();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(q.size(), 1u);

  ASSERT_TRUE(q.try_pop_if([](int) { return true; }));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(q.try_pop());
  EXPECT_FALSE(q.try_pop_if([](int) { return true; }));
}

}  // namespace
