// A session's strand: over the plain executor under the accept loop's
// strand, and of the io_context's own executor type where it can be.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "zivara/server/strand.hpp"

namespace {

namespace srv = wevi_zivara::server;
using IoStrand = asio::strand<asio::io_context::executor_type>;
using AnyStrand = asio::strand<asio::any_io_executor>;

TEST(SessionStrand, OverThePlainExecutorUnderAcceptLoopStrands) {
  asio::io_context io;
  const asio::any_io_executor plain = io.get_executor();
  const asio::any_io_executor loop = asio::make_strand(plain);
  const asio::any_io_executor nested = asio::make_strand(loop);
  const asio::any_io_executor session = srv::make_session_strand(plain);
  for (const auto& from : {plain, loop, nested, session}) {
    EXPECT_TRUE(srv::plain_executor(from) == plain);
    const auto s = srv::make_session_strand(from);
    ASSERT_EQ(s.target_type(), typeid(IoStrand));
    EXPECT_TRUE(srv::is_strand(s));
    EXPECT_TRUE(s.target<IoStrand>()->get_inner_executor() == io.get_executor());
  }
  // Each session has a strand of its own.
  EXPECT_FALSE(srv::make_session_strand(loop) == srv::make_session_strand(loop));
}

TEST(SessionStrand, OtherExecutorsGetAGeneralStrand) {
  asio::thread_pool pool(1);
  const asio::any_io_executor plain = pool.get_executor();
  const auto s = srv::make_session_strand(asio::make_strand(plain));
  ASSERT_EQ(s.target_type(), typeid(AnyStrand));
  EXPECT_TRUE(s.target<AnyStrand>()->get_inner_executor() == plain);
  // Work posted to it runs.
  std::promise<void> ran;
  asio::post(s, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
