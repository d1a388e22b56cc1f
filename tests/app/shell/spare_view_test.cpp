// The spare view: a live-picture window starts in the web process of a view kept loaded out
// of sight, and a new spare follows; a spare whose process died leaves the next window to
// start its own.
#include <signal.h>

#include <set>

#include "shell_fixture.hpp"

namespace shell_test {
namespace {

std::set<pid_t> minus(const std::set<pid_t>& a, const std::set<pid_t>& b) {
  std::set<pid_t> out;
  for (pid_t p : a)
    if (!b.contains(p)) out.insert(p);
  return out;
}

wevi_zivara_app_lib::context::WindowEntry live_picture_entry() {
  auto entry = wevi_zivara_app_lib::context::kMainWindow;
  entry.live_picture = true;
  return entry;
}

class SpareViewTest : public ShellTest {
 protected:
  void SetUp() override {
    seen_ = web_processes();  // an earlier test's may still be on their way out
    ShellTest::SetUp();
  }
  void adjust(sh::ShellOptions& options) override { options.spare_live_view = true; }
  std::set<pid_t> ours() { return minus(web_processes(), seen_); }
  bool spare_ready() { return app_->impl().spare && app_->impl().spare_ready; }
  std::set<pid_t> seen_;
};

TEST_F(SpareViewTest, ALivePictureWindowStartsInTheSparesProcessAndANewSpareFollows) {
  ASSERT_NE(open("main"), nullptr);
  const std::set<pid_t> main_only = ours();
  ASSERT_EQ(main_only.size(), 1u);
  ASSERT_TRUE(spin_until([&] { return spare_ready(); }, 30s)) << "no spare after the main page loaded";
  const std::set<pid_t> with_spare = ours();
  ASSERT_EQ(with_spare.size(), 2u);

  // Its page answers through the window's own bridge, from the spare's process: none was started.
  ASSERT_NE(open("live", std::nullopt, live_picture_entry()), nullptr);
  EXPECT_EQ(ours(), with_spare);
  EXPECT_EQ(app_->impl().spare, nullptr);

  // The next spare comes once the window's page has loaded, in a process of its own.
  ASSERT_TRUE(spin_until([&] { return spare_ready(); }, 30s)) << "no spare after the live window";
  EXPECT_EQ(ours().size(), 3u);
  // A window that is no live picture never takes it.
  ASSERT_NE(open("other"), nullptr);
  EXPECT_TRUE(spare_ready());
  EXPECT_EQ(ours().size(), 4u);
}

TEST_F(SpareViewTest, ASpareWhoseProcessEndedLeavesTheNextWindowToStartItsOwn) {
  ASSERT_NE(open("main"), nullptr);
  const std::set<pid_t> main_only = ours();
  ASSERT_TRUE(spin_until([&] { return spare_ready(); }, 30s));
  const std::set<pid_t> spare = minus(ours(), main_only);
  ASSERT_EQ(spare.size(), 1u);
  ::kill(*spare.begin(), SIGKILL);
  ASSERT_TRUE(spin_until([&] { return app_->impl().spare == nullptr; }, 30s)) << "the dead spare was kept";

  ASSERT_NE(open("live", std::nullopt, live_picture_entry()), nullptr);
  EXPECT_EQ(minus(ours(), main_only).size(), 1u) << "the window's own process";
  EXPECT_NE(minus(ours(), main_only), spare);
}

}  // namespace
}  // namespace shell_test
