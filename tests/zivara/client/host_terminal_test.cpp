// Terminals, commands and thumbnails through our host with its real terminal
// service (login shells on real PTYs, no multiplexer) and our controller:
// open, attach from a second controller, list, rename, detach, close; input
// reaching the shell and output coming back, drained and acknowledged.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>

#include "client_fixture.hpp"
#include "zivara/pty/session_manager.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_test::client {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr const char* kTarget = "host";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// What one controller has drained of one terminal so far.
struct Drained {
  std::string text;
  std::optional<std::uint64_t> acked;
  std::optional<cl::TerminalExitReport> exit;
};

class HostTerminalTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    backend_->terminals = true;
    wevi_zivara::pty::PtyHost h;
    h.env = wevi_zivara::pty::ProcessEnv::current();
    pty_host_ = std::move(h);
    backend_->pty = wevi_zivara::pty::PtySessionManager::with_mux_dir(pty_host_, mux_dir_.path() / "mux");
    start();
    a_ = connected_client();
    b_ = connected_client();
  }
  void TearDown() override {
    for (auto* c : {&a_, &b_})
      if (*c) (*c)->disconnect();
    a_.reset();
    b_.reset();
    ClientFixture::TearDown();
    // The service goes before the host description it points to.
    backend_->pty->close_all_terminals(true);
    backend_->pty.reset();
  }
  std::shared_ptr<cl::WrpZivaraClient> connected_client() {
    auto c = connect(*backend_->pin);
    EXPECT_TRUE(c.has_value()) << c.error();
    return c ? *c : nullptr;
  }
  cl::ZivaraTerminalAttachment open_shell(cl::WrpZivaraClient& c) {
    auto r =
        runtime_.run(c.open_terminal(kTarget, std::nullopt, std::string("/bin/sh"), std::nullopt, 80, 24, true, false));
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(cl::ZivaraTerminalAttachment{});
  }
  // Drains `term` into `d` until `done(d)` holds (20 s at most).
  template <class F>
  bool drain_until(cl::WrpZivaraClient& c, std::uint16_t term, Drained& d, F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done(d)) {
      if (std::chrono::steady_clock::now() > until) return false;
      auto got = c.drain_terminal_output(term);
      d.text.append(got.data.begin(), got.data.end());
      if (got.acked_offset) d.acked = got.acked_offset;
      if (got.exit) d.exit = got.exit;
      if (!got.acked_offset && !got.exit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  bool drain_until_text(cl::WrpZivaraClient& c, std::uint16_t term, Drained& d, std::string_view marker) {
    return drain_until(c, term, d, [&](const Drained& x) { return x.text.find(marker) != std::string::npos; });
  }
  bool type(cl::WrpZivaraClient& c, std::uint16_t term, std::string_view line) {
    return c.send_terminal_input(term, bytes_of(line)).has_value();
  }
  // The host's view of this terminal's viewers.
  std::vector<wevi_zivara::pty::PtySessionManager::ViewerCredit> viewers(const std::string& term_id) {
    return backend_->pty->viewer_credit(term_id);
  }

  wevi_zivara::pty::PtyHost pty_host_;
  TempDir mux_dir_;
  std::shared_ptr<cl::WrpZivaraClient> a_, b_;
};

TEST_F(HostTerminalTest, InputReachesTheShellAndDrainedOutputIsAcknowledged) {
  ASSERT_TRUE(a_);
  const auto opened = open_shell(*a_);
  EXPECT_EQ(opened.hydrate_mode, "delta");
  EXPECT_EQ(opened.term_num, 1);
  const std::string id = opened.summary.term_id;
  ASSERT_FALSE(id.empty());

  // The shell computes the marker, so the echo of the typed line does not match.
  ASSERT_TRUE(type(*a_, 1, "echo wevi_$((6*7))\n"));
  Drained d;
  ASSERT_TRUE(drain_until_text(*a_, 1, d, "wevi_42")) << d.text;
  // Offsets are contiguous from 0, and the host took the acknowledgement of
  // the end of what was drained, with a window of 262,144.
  ASSERT_TRUE(d.acked);
  EXPECT_EQ(*d.acked, d.text.size());
  EXPECT_TRUE(eventually([&] {
    auto v = viewers(id);
    return v.size() == 1 && v[0].window == 262'144 && v[0].acked_offset == *d.acked;
  }));

  // 70,000 bytes of input (three pieces on the wire) reach the shell whole;
  // the line discipline is switched off first, as it cuts long lines.
  ASSERT_TRUE(type(*a_, 1, "stty -icanon -echo; echo ready_$((2+3)); head -c 70000 | wc -c; stty sane\n"));
  ASSERT_TRUE(drain_until_text(*a_, 1, d, "ready_5")) << d.text;
  const std::size_t after_ready = d.text.find("ready_5");  // past the echoed command line
  ASSERT_TRUE(a_->send_terminal_input(1, Bytes(70'000, 'k')).has_value());
  ASSERT_TRUE(drain_until(*a_, 1, d, [&](const Drained& x) {
    return x.text.find("70000", after_ready) != std::string::npos;
  })) << d.text.substr(after_ready);

  auto listed = runtime_.run(a_->list_terminals(kTarget));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).term_id, id);

  auto renamed = runtime_.run(a_->rename_terminal(kTarget, id, std::string("build box")));
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  ASSERT_EQ(renamed->size(), 1u);
  EXPECT_EQ(renamed->at(0).custom_title, "build box");
  EXPECT_TRUE(eventually([&] {
    auto cached = a_->cached_terminals();
    return cached.size() == 1 && cached[0].custom_title == "build box";
  }));
}

// A second controller joins a running terminal: from an offset it knows it
// gets the bytes since then ("delta"), without one the screen
// ("vt_snapshot"); either way its offsets go on from there without a gap.
TEST_F(HostTerminalTest, SecondControllerAttachesByDeltaOrSnapshotAndDetaches) {
  ASSERT_TRUE(a_ && b_);
  const auto opened = open_shell(*a_);
  const std::string id = opened.summary.term_id;
  ASSERT_TRUE(type(*a_, 1, "echo first_$((3*3))\n"));
  Drained a;
  ASSERT_TRUE(drain_until_text(*a_, 1, a, "first_9")) << a.text;
  ASSERT_TRUE(a.acked);

  const std::uint64_t known = *a.acked / 2;
  auto delta = runtime_.run(b_->attach_terminal(kTarget, id, 80, 24, known));
  ASSERT_TRUE(delta.has_value()) << delta.error();
  EXPECT_EQ(delta->hydrate_mode, "delta");
  EXPECT_EQ(delta->term_num, 1);  // numbers are per controller
  EXPECT_EQ(delta->summary.term_id, id);
  // The bytes since `known` are exactly what the first controller sees there
  // (the prompt after the output may reach the host before the first
  // controller has drained it, so that one drains up to the same offset).
  const std::string since(delta->initial_output.begin(), delta->initial_output.end());
  ASSERT_TRUE(drain_until(*a_, 1, a, [&](const Drained& x) { return x.text.size() >= known + since.size(); }))
      << a.text;
  EXPECT_EQ(since, a.text.substr(known, since.size()));

  ASSERT_TRUE(type(*b_, 1, "echo second_$((2*4))\n"));
  Drained b;
  ASSERT_TRUE(drain_until_text(*b_, 1, b, "second_8")) << b.text;
  ASSERT_TRUE(b.acked);
  EXPECT_EQ(*b.acked, known + delta->initial_output.size() + b.text.size());
  // Both controllers watch the one shell.
  ASSERT_TRUE(drain_until_text(*a_, 1, a, "second_8")) << a.text;
  EXPECT_EQ(viewers(id).size(), 2u);

  auto snapshot = runtime_.run(b_->attach_terminal(kTarget, id, 80, 24, std::nullopt));
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ(snapshot->hydrate_mode, "vt_snapshot");
  EXPECT_EQ(snapshot->term_num, 2);
  EXPECT_THAT(std::string(snapshot->initial_output.begin(), snapshot->initial_output.end()),
              testing::HasSubstr("second_8"));

  auto detached = runtime_.run(b_->detach_terminal(kTarget, id));
  ASSERT_TRUE(detached.has_value()) << detached.error();
  EXPECT_TRUE(eventually([&] {
    auto v = viewers(id);
    return v.size() == 1 && v[0].acked_offset == *a.acked;
  }));
  // The terminal goes on for the first controller.
  ASSERT_TRUE(type(*a_, 1, "echo still_$((5+5))\n"));
  ASSERT_TRUE(drain_until_text(*a_, 1, a, "still_10")) << a.text;
}

TEST_F(HostTerminalTest, ExitAndCloseEndTerminalsForTheirViewers) {
  ASSERT_TRUE(a_);
  const auto kept = open_shell(*a_);
  const auto ending = open_shell(*a_);
  ASSERT_EQ(ending.term_num, 2);
  ASSERT_TRUE(type(*a_, 2, "exit 3\n"));
  Drained d;
  ASSERT_TRUE(drain_until(*a_, 2, d, [](const Drained& x) { return x.exit.has_value(); }));
  EXPECT_EQ(d.exit->exit_code, 3);
  EXPECT_EQ(d.exit->reason, "exited_code_3");

  auto closed = runtime_.run(a_->close_terminal(kTarget, kept.summary.term_id, true));
  ASSERT_TRUE(closed.has_value()) << closed.error();
  for (const auto& t : *closed) EXPECT_NE(t.term_id, kept.summary.term_id);
  // The closed one is gone; the exited one stays listed with its code.
  auto listed = runtime_.run(a_->list_terminals(kTarget));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).term_id, ending.summary.term_id);
  EXPECT_EQ(listed->at(0).state, wevi_proto::kTerminalExited);
  EXPECT_EQ(listed->at(0).exit_code, 3);
}

TEST_F(HostTerminalTest, CommandRunsOnTheHostWithItsOutputAndExitCode) {
  ASSERT_TRUE(a_);
  // The host runs it through the user's login shell, whose profile alone can take seconds
  // (2.4 s here with pyenv set up); the limit is not what this test measures.
  auto r = runtime_.run(
      a_->exec_command(kTarget, "printf out_$((4*4)); printf err >&2; exit 3", std::nullopt, std::nullopt, 120'000));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, "out_16");
  EXPECT_EQ(r->stderr_text, "err");
  EXPECT_FALSE(r->timed_out);
  EXPECT_FALSE(r->truncated);
}

TEST_F(HostTerminalTest, ThumbnailOfTheHostsFrameIsAPngDataUrl) {
  ASSERT_TRUE(a_);
  Bytes rgba(64 * 36 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
  backend_->set_frame(64, 36, std::move(rgba), 5);
  auto url = runtime_.run(a_->capture_thumbnail("desk", 384));
  ASSERT_TRUE(url.has_value()) << url.error();
  const std::string_view prefix = "data:image/png;base64,";
  ASSERT_TRUE(url->starts_with(prefix)) << url->substr(0, 40);
  auto png = wevi_zivara::ws::base64_decode(std::string_view(*url).substr(prefix.size()));
  ASSERT_TRUE(png.has_value());
  ASSERT_GE(png->size(), 24u);
  EXPECT_EQ(Bytes(png->begin(), png->begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
  // The header's width and height (big-endian): a small frame is not scaled.
  EXPECT_EQ(Bytes(png->begin() + 16, png->begin() + 24), (Bytes{0, 0, 0, 64, 0, 0, 0, 36}));
}

}  // namespace
}  // namespace wevi_test::client
