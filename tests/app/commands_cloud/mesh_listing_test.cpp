// The account's mesh devices through `list_cloud_mesh_nodes` and the cache it
// leaves in the data directory: what is sent, what the UI gets, what the file
// holds after each kind of reply, that the command-line MCP host reads the
// same file back, and that a writer killed at any point leaves a whole array.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "app/mcp_cli/headless_host.hpp"
#include "cloud_test.hpp"
#include "support/line_program.hpp"

namespace {

using namespace wevi_test::cloud_commands;
using namespace std::chrono_literals;

constexpr const char* kNodes = "/v1/mesh/nodes";
constexpr const char* kOldCache = R"([{"device_id":"kept"}])";

// A listing of `count` devices as the cloud writes it: compact, the keys in the
// record's order (a flavour on every seventh, targets empty).
std::string listing_body(int count) {
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (int i = 0; i < count; ++i) {
    nlohmann::ordered_json n;
    n["device_id"] = "node-" + std::to_string(i);
    n["user_id"] = "user-1";
    n["display_name"] = "设备 " + std::to_string(i);
    n["os_platform"] = "linux";
    n["node_kind"] = i % 7 == 0 ? "android_device" : "linux_desktop";
    if (i % 7 == 0) n["apk_flavor"] = "agent";
    n["public_key_hex"] = std::string(64, "0123456789abcdef"[i % 16]);
    n["online"] = i % 2 == 0;
    n["wrp_port"] = 17582 + i % 100;
    n["lan_addrs"] = {"192.168.1." + std::to_string(i % 250 + 1)};
    n["wan_addrs"] = nlohmann::ordered_json::array();
    n["requires_pin"] = i % 3 == 0;
    n["targets"] = nlohmann::ordered_json::array();
    n["last_seen_ms"] = 1700000000000ULL + static_cast<unsigned>(i);
    nodes.push_back(std::move(n));
  }
  return nodes.dump();
}

class MeshListing : public CloudCommandTest {
 protected:
  std::filesystem::path cache() const { return stage.data_dir() / "mesh_peers_cache.json"; }
  std::optional<std::string> cache_text() const { return wevi_test::read_file(cache()); }
  ConnectStage::Answer list() { return stage.call("list_cloud_mesh_nodes", json::object()); }
};

TEST_F(MeshListing, SignedOutAnswersEmptyWithoutAskingOrTouchingTheCache) {
  wevi_test::write_file(cache(), kOldCache);
  struct Case {
    const char* what;
    std::optional<std::string> cloud_url;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt},
      {"a cloud but no token", "<cloud>", std::nullopt},
      {"a token but no cloud", std::nullopt, kToken},
  };
  for (const auto& c : cases) {
    AccountSessionView a;
    a.cloud_url = c.cloud_url ? std::optional(cloud.base_url()) : std::nullopt;
    a.access_token = c.token;
    set_account(a);
    EXPECT_EQ(ok(list()), json::array()) << c.what;
  }
  poison_account();
  EXPECT_EQ(ok(list()), json::array()) << "a poisoned account lock";
  EXPECT_TRUE(requests(kNodes).empty());
  EXPECT_EQ(cache_text(), kOldCache);
}

TEST_F(MeshListing, RepliesAndWhatTheCacheHoldsAfterEach) {
  sign_in();
  const std::string two = R"([{"device_id":"d","user_id":"u","display_name":"a","os_platform":"linux",)"
                          R"("node_kind":"linux_server","online":true,"wrp_port":1,"lan_addrs":[],"wan_addrs":[],)"
                          R"("requires_pin":false,"targets":[],"last_seen_ms":5},)"
                          R"({"device_id":"d","user_id":"u","display_name":"b","os_platform":"linux",)"
                          R"("node_kind":"linux_server","online":false,"wrp_port":2,"lan_addrs":[],"wan_addrs":[],)"
                          R"("requires_pin":true,"targets":[],"last_seen_ms":6}])";
  struct Case {
    const char* what;
    json script;
    std::string answer;  // the JSON answer, or the error text (a prefix with `prefix`)
    bool error = false;
    bool prefix = false;
    std::string cache_after;
  };
  const std::vector<Case> cases = {
      {"an empty listing", {{"json", json::array()}}, "[]", false, false, "[]"},
      {"the same device twice, in the cloud's order, written compact",
       {{"body", " " + json::parse(two).dump(2) + "\n"}},
       two,
       false,
       false,
       two},
      {"refused",
       {{"status", 401}, {"body", R"({"error":"unauthorized"})"}},
       R"(list mesh nodes rejected (401 Unauthorized): {"error":"unauthorized"})",
       true,
       false,
       kOldCache},
      {"an object", {{"json", {{"nodes", json::array()}}}}, "invalid mesh node list: ", true, true, kOldCache},
      {"an array and more", {{"body", "[] x"}}, "invalid mesh node list: ", true, true, kOldCache},
      {"an invalid record", {{"body", R"([{"device_id":"d"}])"}}, "invalid mesh node list: ", true, true, kOldCache},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wevi_test::write_file(cache(), kOldCache);
    once(kNodes, c.script);
    const auto a = list();
    if (c.error) {
      const std::string text = error_of(a);
      EXPECT_TRUE(c.prefix ? text.starts_with(c.answer) : text == c.answer) << text;
    } else {
      EXPECT_EQ(a.kind, Kind::Json);
      EXPECT_EQ(a.text, c.answer);
    }
    EXPECT_EQ(cache_text(), c.cache_after);
    EXPECT_EQ(authorization_of(last_request(kNodes)), std::string("Bearer ") + kToken);
  }
}

TEST_F(MeshListing, EmptyValuesAreUsedAsStored) {
  // An empty token is a token: the request goes out (and the cloud decides).
  sign_in("");
  once(kNodes, {{"status", 401}, {"body", "no"}});
  EXPECT_EQ(error_of(list()), "list mesh nodes rejected (401 Unauthorized): no");
  EXPECT_EQ(requests(kNodes).size(), 1u);
}

TEST_F(MeshListing, ThousandDevicesCachedAsAnsweredAndReadByTheCommandLineHost) {
  sign_in();
  const std::string body = listing_body(1000);
  once(kNodes, {{"body", body}});
  const auto a = list();
  ASSERT_EQ(a.kind, Kind::Json) << a.text;
  EXPECT_EQ(a.text, body);
  EXPECT_EQ(cache_text(), body);
  EXPECT_EQ(std::filesystem::status(cache()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  namespace cli = wevi_zivara_app_lib::mcp::embedded_cli::backend;
  auto host = cli::HeadlessCliMcpHost::create(stage.data_dir());
  const auto rows = host->list_known_devices();
  ASSERT_EQ(rows.size(), 1000u);
  for (std::size_t i = 0; i < rows.size(); i += 111) {
    EXPECT_EQ(rows[i].at("host_id"), "node-" + std::to_string(i));
    EXPECT_EQ(rows[i].at("source"), "cloud_mesh_cache");
    EXPECT_EQ(rows[i].at("online"), i % 2 == 0);
  }
}

// The data directory made unwritable for this process: immutable for root
// (whom modes do not stop), else read and search only.
class UnwritableDir {
 public:
  explicit UnwritableDir(std::filesystem::path dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      std::filesystem::permissions(dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
      made_ = true;
      return;
    }
    fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      made_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~UnwritableDir() {
    if (fd_ >= 0) {
      int flags = 0;
      if (made_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
      ::close(fd_);
    } else if (made_) {
      std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    }
  }
  bool made() const { return made_; }

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
  bool made_ = false;
};

TEST_F(MeshListing, UnwritableDataDirectoryStillAnswersTheListing) {
  sign_in();
  wevi_test::write_file(cache(), kOldCache);
  const std::string body = listing_body(3);
  once(kNodes, {{"body", body}});
  ConnectStage::Answer a;
  {
    UnwritableDir locked(stage.data_dir());
    if (!locked.made()) GTEST_SKIP() << "this file system cannot make the directory unwritable";
    a = list();
  }
  ASSERT_EQ(a.kind, Kind::Json) << a.text;
  EXPECT_EQ(a.text, body);
  EXPECT_EQ(cache_text(), kOldCache);
}

// The child of the kill test: this program started again with only this test
// (and WEVI_TEST_MESH_CLOUD naming the test cloud). It prints its data
// directory, then lists the mesh again and again, one line after each answer,
// until it is killed.
TEST(MeshCacheChild, DISABLED_ListsUntilKilled) {
  const char* base = std::getenv("WEVI_TEST_MESH_CLOUD");
  ASSERT_NE(base, nullptr);
  ConnectStage stage;
  install_cloud_commands(stage, [] { return commands::CloudCommandsSetup{}; });
  ASSERT_TRUE(stage.open());
  sign_in(stage, base, "at-child");
  std::printf("root %s\n", stage.root().c_str());
  std::printf("dir %s\n", stage.data_dir().c_str());
  std::fflush(stdout);
  for (int n = 1;; ++n) {
    const auto a = stage.call("list_cloud_mesh_nodes", json::object());
    ASSERT_EQ(a.kind, ConnectStage::Answer::Kind::Json) << a.text;
    std::printf("listed %d\n", n);
    std::fflush(stdout);
  }
}

TEST_F(MeshListing, WriterKilledAmidListingsLeavesAWholeArray) {
  const std::string body = listing_body(1000);
  ASSERT_TRUE(cloud.reply(kNodes, {{"body", body}}));                // every request
  ASSERT_TRUE(cloud.script({{"cmd", "log"}, {"requests", false}}));  // nobody reads them here
  wevi_test::ScopedEnv env;
  env.set("WEVI_TEST_MESH_CLOUD", cloud.base_url());
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    wevi_test::LineProgram child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                  "--gtest_filter=MeshCacheChild.DISABLED_ListsUntilKilled"});
    std::filesystem::path root, dir;
    int listed = 0;
    // Killed after one to three listings, at a moment that moves with the run.
    const int kill_after = 1 + run % 3;
    while (listed < kill_after) {
      auto line = child.read_line();
      ASSERT_TRUE(line) << "the child stopped before listing";
      if (line->starts_with("root ")) root = line->substr(5);
      if (line->starts_with("dir ")) dir = line->substr(4);
      if (line->starts_with("listed ")) ++listed;
    }
    (void)child.read_line(std::chrono::milliseconds(run * 3));
    child.kill_now();
    EXPECT_EQ(wevi_test::read_file(dir / "mesh_peers_cache.json"), body);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
}

}  // namespace
