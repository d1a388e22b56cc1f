// What the real program hands on to the processes it starts: with hosting on and
// our controller connected, the host-guard banner's WebKit web process holds none
// of the program's sockets (the host's TCP and UDP ports, the discovery and frame
// sockets, its unix sockets and connections), pipes or files.
#include <asio/io_context.hpp>

#include <atomic>

#include "app/startup/program_controller.hpp"
#include "app/startup/program_rig.hpp"
#include "support/descriptors.hpp"

namespace {

using frame_test::connect_to_program;
using frame_test::disconnect_from_program;
using frame_test::ProgramRig;
using namespace std::chrono_literals;

// Every descriptor of `child` that is the program's own: a socket or pipe the
// program holds too, any TCP or UDP socket (a web process opens none of its own),
// a file in the test's folders (the program's data directory and home), or a
// unix socket connected to the program other than the one WebKit gives the web
// process for its messages.
std::vector<std::string> program_descriptors_in(pid_t child, pid_t program, const std::string& ns,
                                                const std::filesystem::path& folders) {
  std::set<std::string> held;
  for (const auto& d : wevi_test::open_descriptors(program))
    if (d.target.starts_with("socket:") || d.target.starts_with("pipe:")) held.insert(d.target);
  const auto names = wevi_test::socket_names(program);
  const auto peers = wevi_test::unix_peers(ns);
  std::vector<std::string> found, to_program;
  for (const auto& d : wevi_test::open_descriptors(child)) {
    const auto inode = wevi_test::link_inode(d.target, "socket");
    const auto named = names.find(inode);
    const std::string name = named == names.end() ? d.target : named->second + " (" + d.target + ")";
    const bool inet = named != names.end() && (named->second.starts_with("tcp") || named->second.starts_with("udp"));
    const auto peer = peers.find(inode);
    if (peer != peers.end() && held.contains("socket:[" + std::to_string(peer->second) + "]"))
      to_program.push_back("fd " + std::to_string(d.fd) + ": " + name + " connected to the program");
    if (held.contains(d.target) || inet || d.target.starts_with(folders.string()))
      found.push_back("fd " + std::to_string(d.fd) + ": " + name);
  }
  if (to_program.size() > 1) found.insert(found.end(), to_program.begin(), to_program.end());
  return found;
}

class ChildDescriptorsTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = ProgramRig::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    rig_ = std::make_unique<ProgramRig>();
    ASSERT_TRUE(rig_->ok()) << rig_->trouble();
  }
  std::unique_ptr<ProgramRig> rig_;
};

TEST_F(ChildDescriptorsTest, TheBannersWebProcessHoldsNoneOfTheProgramsDescriptors) {
  rig_->remember_hosting("482913");
  auto app = rig_->start(WEVI_REMOTE_PATH);
  ASSERT_TRUE(rig_->wait_log("window main page loaded")) << app->describe() << rig_->log();

  // Our controller stays connected (so the banner stays up) until the check is done.
  std::atomic<bool> connected = false, done = false;
  std::string why_not;
  wevi_test::netns::NsThread controller(rig_->ns(), [&] {
    asio::io_context io;
    auto client = connect_to_program(io, "Descriptor Test", "482913");
    connected = true;  // also when it never connected: the test fails on the banner below
    if (!client) {
      why_not = client.error();
      return;
    }
    while (!done) {
      io.restart();
      io.run_for(100ms);
    }
    disconnect_from_program(io, *client);
  });
  struct Release {
    std::atomic<bool>& done;
    ~Release() { done = true; }
  } release{done};

  ASSERT_TRUE(wevi_test::wait_until([&] { return connected.load(); }, 90s));
  // The banner's title is in the windows' language.
  ASSERT_TRUE(wevi_test::wait_until([&] {
    return !rig_->visible_windows("^Wevi (Zivara · Remote security notice|远程安全提示)$").empty();
  })) << why_not
      << rig_->log();

  // The main window's and the banner's web processes (WebKit may share one).
  std::vector<pid_t> web;
  ASSERT_TRUE(wevi_test::wait_until([&] {
    web = wevi_test::descendants_named(app->pid(), "WebKitWebProcess");
    return !web.empty();
  })) << "no WebKitWebProcess below the program";
  // The host's own sockets are up, so a leak would show.
  const auto names = wevi_test::socket_names(app->pid());
  const bool udp_host = std::ranges::any_of(names, [](const auto& n) { return n.second == "udp 0.0.0.0:17582"; });
  EXPECT_TRUE(udp_host) << "the host's UDP socket is not open";
  for (const pid_t p : web) {
    const auto found = program_descriptors_in(p, app->pid(), rig_->ns(), rig_->tmp().path());
    std::string listing;
    for (const auto& f : found) listing += "\n  " + f;
    EXPECT_TRUE(found.empty()) << "WebKitWebProcess " << p << " holds the program's descriptors:" << listing;
  }
}

}  // namespace
