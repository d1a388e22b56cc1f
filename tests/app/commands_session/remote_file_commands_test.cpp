// The host's pane through the dispatcher against our host: a folder listed as the host
// sees it (inside its sandbox), a folder made with its parents, a file and a tree deleted,
// and the texts of refusals.
#include "support/session_fixture.hpp"

namespace {

using namespace wevi_test;
namespace fs = std::filesystem;

class RemoteFiles : public SessionFixture {
 protected:
  json args(json more) const {
    more["hostId"] = host_id_;
    more["targetId"] = desktop_target();
    return more;
  }
  static std::vector<std::string> names(const json& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing.at("entries")) out.push_back(e.at("name"));
    return out;
  }
};

TEST_F(RemoteFiles, ListCreateAndDeleteOnTheHost) {
  fs::create_directories(host_->home() / "shared" / "sub");
  write_file(host_->home() / "shared" / "a.txt", "alpha");
  const json listing = ok("list_zivara_files", args({{"path", "/shared"}}));
  EXPECT_EQ(listing.at("current_path"), "/shared");
  EXPECT_EQ(names(listing), (std::vector<std::string>{"sub", "a.txt"}));
  const auto& file = listing.at("entries").at(1);
  EXPECT_EQ(file.at("path"), "/shared/a.txt");
  EXPECT_EQ(file.at("size_bytes"), 5);
  EXPECT_EQ(file.at("is_dir"), false);

  EXPECT_EQ(ok("create_zivara_dir", args({{"path", "/shared/new/deeper"}})), nullptr);
  EXPECT_TRUE(fs::is_directory(host_->home() / "shared" / "new" / "deeper"));

  EXPECT_EQ(ok("delete_zivara_file", args({{"path", "/shared/a.txt"}})), nullptr);
  EXPECT_FALSE(fs::exists(host_->home() / "shared" / "a.txt"));
  EXPECT_EQ(ok("delete_zivara_file", args({{"path", "/shared/new"}})), nullptr);
  EXPECT_FALSE(fs::exists(host_->home() / "shared" / "new"));
  EXPECT_EQ(names(ok("list_zivara_files", args({{"path", "/shared"}}))), std::vector<std::string>{"sub"});
}

TEST_F(RemoteFiles, RefusalsSayWhyAndChangeNothing) {
  for (const char* command : {"list_zivara_files", "create_zivara_dir", "delete_zivara_file"})
    EXPECT_EQ(error_of(command, {{"hostId", "Nope"}, {"targetId", "t"}, {"path", "/x"}}),
              "host 'Nope' is not connected")
        << command;
  write_file(host_->home() / "kept.txt", "kept");
  // The host's sandbox answers for paths that leave it; nothing outside is touched.
  const std::string refused = error_of("delete_zivara_file", args({{"path", "/../../etc/hostname"}}));
  EXPECT_FALSE(refused.empty());
  EXPECT_TRUE(fs::exists("/etc/hostname"));
  EXPECT_FALSE(error_of("list_zivara_files", args({{"path", "/absent"}})).empty());
  EXPECT_EQ(file_text(host_->home() / "kept.txt"), "kept");
}

}  // namespace
