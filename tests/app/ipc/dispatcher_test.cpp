#include "app/ipc/dispatcher.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "support/release_gate.hpp"
#include "zivara/rt/runtime.hpp"

namespace ipc = wevi_zivara_app_lib::ipc;
using namespace std::chrono_literals;

namespace {

// Every answer in arrival order, with the invoke's tag.
class Answers {
 public:
  ipc::Reply reply(std::string tag) {
    return ipc::Reply([this, tag](ipc::Answer a) {
      std::lock_guard lock(mutex_);
      got_.emplace_back(tag, std::move(a));
      changed_.notify_all();
    });
  }
  // Waits by deadline until `n` answers are in.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  std::vector<std::pair<std::string, ipc::Answer>> taken() {
    std::lock_guard lock(mutex_);
    return got_;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return got_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, ipc::Answer>> got_;
};

ipc::Invoke invoke(std::string command, std::string json, ipc::Reply reply) {
  ipc::Invoke i;
  i.command = std::move(command);
  i.payload = ipc::Payload::from_json(std::move(json));
  i.window = ipc::CallingWindow{"main"};
  i.reply = std::move(reply);
  return i;
}

}  // namespace

class DispatcherTest : public testing::Test {
 protected:
  wevi_zivara::rt::Runtime runtime_{2};
  Answers answers_;
};

TEST_F(DispatcherTest, UnknownNamesAreLeftToTheShell) {
  ipc::Dispatcher d(runtime_.executor());
  for (std::string name : {"Scan_lan_hosts", "scan_lan_hosts ", "plugin:window|set_focus"}) {
    auto i = invoke(name, "{}", answers_.reply(name));
    EXPECT_FALSE(d.dispatch(i)) << name;
    EXPECT_TRUE(i.reply.pending()) << name;
  }
}

TEST_F(DispatcherTest, SyncCommandsAnswerBeforeDispatchReturnsInOrder) {
  ipc::Dispatcher d(runtime_.executor());
  std::vector<std::string> kinds;
  ASSERT_TRUE(d.set_body("trigger_mobile_haptic", ipc::SyncBody([&](ipc::Call& c) {
                           const auto* k = c.args.get<std::string>(0);
                           kinds.push_back(k ? *k : "-");
                           return ipc::Answer::json("\"" + kinds.back() + "\"");
                         })));
  for (std::string kind : {"a", "b", "c"}) {
    auto i = invoke("trigger_mobile_haptic", R"({"kind":")" + kind + "\"}", answers_.reply(kind));
    ASSERT_TRUE(d.dispatch(i));
    EXPECT_EQ(answers_.size(), kinds.size());
  }
  const auto got = answers_.taken();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].second.text, "\"a\"");
  EXPECT_EQ(got[2].second.text, "\"c\"");
  EXPECT_EQ(kinds, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(DispatcherTest, AsyncAnswersMayComeInReverseOrder) {
  ipc::Dispatcher d(runtime_.executor());
  d.manage_state(std::make_shared<int>(0));
  // The first call waits until the second has answered.
  auto gate = std::make_shared<wevi_test::ReleaseGate>(runtime_.executor());
  ASSERT_TRUE(d.set_body("poll_desktop_qr_login", ipc::AsyncBody([gate](ipc::Call c) -> asio::awaitable<ipc::Answer> {
                           const std::string id = *c.args.get<std::string>(0);
                           if (id == "first")
                             co_await gate->wait();
                           else
                             gate->release();
                           co_return ipc::Answer::json("\"" + id + "\"");
                         })));
  auto first = invoke("poll_desktop_qr_login", R"({"qrId":"first"})", answers_.reply("first"));
  auto second = invoke("poll_desktop_qr_login", R"({"qrId":"second"})", answers_.reply("second"));
  ASSERT_TRUE(d.dispatch(first));
  ASSERT_TRUE(d.dispatch(second));
  ASSERT_TRUE(answers_.wait_for(2));
  const auto got = answers_.taken();
  EXPECT_EQ(got[0].first, "second");
  EXPECT_EQ(got[1].first, "first");
  EXPECT_EQ(got[1].second.text, "\"first\"");
}

TEST_F(DispatcherTest, CommandsWithoutBodyDecodeThenAnswerUnavailable) {
  ipc::Dispatcher d(runtime_.executor());
  d.manage_state(std::make_shared<int>(0));
  auto ok = invoke("scan_lan_hosts", "{}", answers_.reply("ok"));
  auto bad = invoke("scan_lan_hosts", R"({"timeoutMs":"x"})", answers_.reply("bad"));
  auto sync = invoke("list_saved_bookmarks", "{}", answers_.reply("sync"));
  ASSERT_TRUE(d.dispatch(ok));
  ASSERT_TRUE(d.dispatch(bad));
  ASSERT_TRUE(d.dispatch(sync));
  ASSERT_TRUE(answers_.wait_for(3));
  const std::map<std::string, std::string> expected = {
      {"ok", "UNAVAILABLE: command scan_lan_hosts is not available in this build"},
      {"sync", "UNAVAILABLE: command list_saved_bookmarks is not available in this build"},
      {"bad", "invalid args `timeoutMs` for command `scan_lan_hosts`: invalid type: string \"x\", expected u64"}};
  for (const auto& [tag, a] : answers_.taken()) {
    EXPECT_EQ(a.kind, ipc::Answer::Kind::Error) << tag;
    EXPECT_EQ(a.text, expected.at(tag));
  }
}

TEST_F(DispatcherTest, ContextArguments) {
  ipc::Dispatcher d(runtime_.executor());
  bool ran = false;
  ASSERT_TRUE(d.set_body("list_saved_bookmarks", ipc::SyncBody([&](ipc::Call&) {
                           ran = true;
                           return ipc::Answer::json("[]");
                         })));
  ASSERT_TRUE(d.set_body("set_native_pointer_lock",
                         ipc::SyncBody([&](ipc::Call& c) { return ipc::Answer::json("\"" + c.window.label + "\""); })));
  auto no_state = invoke("list_saved_bookmarks", "{}", answers_.reply("no state"));
  ASSERT_TRUE(d.dispatch(no_state));
  EXPECT_FALSE(ran);
  auto no_window = invoke("set_native_pointer_lock", R"({"locked":true})", answers_.reply("no window"));
  no_window.window.reset();
  ASSERT_TRUE(d.dispatch(no_window));
  auto with_window = invoke("set_native_pointer_lock", R"({"locked":true})", answers_.reply("window"));
  ASSERT_TRUE(d.dispatch(with_window));
  const auto got = answers_.taken();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].second.text,
            "state not managed for field `state` on command `list_saved_bookmarks`. You must call `.manage()` before "
            "using this command");
  EXPECT_EQ(got[1].second.text, "current webview is not a WebviewWindow");
  EXPECT_EQ(got[2].second.kind, ipc::Answer::Kind::Json);
  EXPECT_EQ(got[2].second.text, "\"main\"");
}

TEST_F(DispatcherTest, FrameAnswerIsBytesAndBodiesMatchTheirMode) {
  ipc::Dispatcher d(runtime_.executor());
  d.manage_state(std::make_shared<int>(0));
  EXPECT_FALSE(d.set_body("poll_zivara_frame", ipc::AsyncBody{}));
  EXPECT_FALSE(d.set_body("no_such_command_x", ipc::SyncBody{}));
  ASSERT_TRUE(d.set_body("poll_zivara_frame", ipc::SyncBody([](ipc::Call&) { return ipc::Answer::raw({}); })));
  auto i = invoke("poll_zivara_frame", R"({"hostId":"h","lastSeq":0})", answers_.reply("frame"));
  ASSERT_TRUE(d.dispatch(i));
  const auto got = answers_.taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.kind, ipc::Answer::Kind::Bytes);
  EXPECT_TRUE(got[0].second.bytes.empty());
}

TEST_F(DispatcherTest, PayloadBound) {
  ipc::Dispatcher d(runtime_.executor());
  auto big = invoke("trigger_mobile_haptic", std::string(ipc::kMaxPayloadBytes + 1, ' '), answers_.reply("big"));
  ASSERT_TRUE(d.dispatch(big));
  const auto got = answers_.taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].second.text.starts_with("payload too large")) << got[0].second.text;
}

TEST(Dispatcher, InFlightBoundAndEveryInvokeAnsweredOnceAtShutdown) {
  Answers answers;
  {
    wevi_zivara::rt::Runtime runtime(1);
    ipc::Dispatcher d(runtime.executor());
    d.manage_state(std::make_shared<int>(0));
    auto never = std::make_shared<asio::steady_timer>(runtime.executor(), asio::steady_timer::time_point::max());
    ASSERT_TRUE(d.set_body("poll_desktop_qr_login", ipc::AsyncBody([never](ipc::Call) -> asio::awaitable<ipc::Answer> {
                             co_await never->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
                             co_return ipc::Answer::null();
                           })));
    for (std::size_t n = 0; n < ipc::kMaxInFlight; ++n) {
      auto i = invoke("poll_desktop_qr_login", R"({"qrId":"q"})", answers.reply("held"));
      ASSERT_TRUE(d.dispatch(i));
    }
    auto over = invoke("poll_desktop_qr_login", R"({"qrId":"q"})", answers.reply("over"));
    ASSERT_TRUE(d.dispatch(over));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.taken()[0].second.text, "BUSY: too many commands in flight");
    EXPECT_EQ(d.in_flight(), ipc::kMaxInFlight);
    // The runtime ends with every task still waiting.
  }
  const auto got = answers.taken();
  ASSERT_EQ(got.size(), ipc::kMaxInFlight + 1);
  for (std::size_t n = 1; n < got.size(); ++n) {
    EXPECT_EQ(got[n].second.kind, ipc::Answer::Kind::Error);
    EXPECT_EQ(got[n].first, "held");
  }
}

TEST(Reply, AnswersOnce) {
  int count = 0;
  std::string last;
  {
    ipc::Reply r([&](ipc::Answer a) {
      ++count;
      last = a.text;
    });
    r.answer(ipc::Answer::json("1"));
    r.answer(ipc::Answer::json("2"));
    ipc::Reply moved = std::move(r);
  }
  EXPECT_EQ(count, 1);
  EXPECT_EQ(last, "1");
  {
    ipc::Reply dropped([&](ipc::Answer a) {
      ++count;
      last = a.text;
    });
  }
  EXPECT_EQ(count, 2);
  EXPECT_EQ(last, "INTERNAL: the command ended without an answer");
}
