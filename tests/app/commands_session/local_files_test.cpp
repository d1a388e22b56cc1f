// The local file pane's commands through the dispatcher, on real directories of a
// temporary tree: the browse directory and its aliases, the listing (order, links,
// times, sizes, undecodable names, 10^5 entries), creating folders, and deletes: a tree
// with links pointing outside removed without touching what they point at, and the
// refusals (root, relative paths, the home and data directories and what holds them,
// the system's top-level folders) that change nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "app/commands/session/local_files.hpp"
#include "bare_client_fixture.hpp"

namespace {

using namespace wevi_test;
namespace fs = std::filesystem;
namespace commands = wevi_zivara_app_lib::commands;
using wevi_zivara_app_lib::commands::BrowseEnv;
using wevi_zivara_app_lib::commands::resolve_local_browse_dir;

void touch(const fs::path& p, std::string_view content = "x") { wevi_test::write_file(p, content); }

// No host is needed: the commands act on this computer's files. The home is a folder
// of its own beside the data directory.
class LocalFiles : public BareClientSession {
 protected:
  void SetUp() override {
    BareClientSession::SetUp();
    fs::create_directories(home());
    env_.set("HOME", home().string());
  }
  fs::path home() const { return tmp_.path() / "home"; }
  std::string error_of(std::string name, const json& args) {
    const Answer a = invoke(std::move(name), args);
    EXPECT_EQ(a.kind, Answer::Kind::Error) << a.text;
    return a.text;
  }
  // The listing's entry names in order.
  static std::vector<std::string> names(const json& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing.at("entries")) out.push_back(e.at("name").get<std::string>());
    return out;
  }
  json entry(const json& listing, std::string_view name) {
    for (const auto& e : listing.at("entries"))
      if (e.at("name") == name) return e;
    ADD_FAILURE() << "no entry " << name;
    return json();
  }
};

TEST_F(LocalFiles, BrowseDirectoryAndItsAliases) {
  const fs::path data = tmp_.path() / "data";
  const fs::path h = tmp_.path() / "h", profile = tmp_.path() / "profile", file = tmp_.path() / "file";
  fs::create_directories(h / "Desktop");
  fs::create_directories(profile / "Downloads");
  touch(file);
  struct Case {
    BrowseEnv env;
    std::optional<std::string> asked;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {{h, profile}, std::nullopt, h},
      {{h, std::nullopt}, "", h},
      {{h, std::nullopt}, " \t@home\n ", h},
      {{h, std::nullopt}, "@desktop", h / "Desktop"},
      {{h, std::nullopt}, "@downloads", h},  // no Downloads there
      {{h, std::nullopt}, "@Desktop", "@Desktop"},
      {{h, std::nullopt}, "  /srv/x  ", "/srv/x"},
      {{h, std::nullopt}, "rel/dir", "rel/dir"},
      {{std::nullopt, profile}, "@downloads", profile / "Downloads"},
      {{std::nullopt, file.string()}, std::nullopt, data},
      // A HOME that is no directory falls back to the data directory, not to USERPROFILE.
      {{file.string(), profile}, std::nullopt, data},
      {{"", profile}, "@desktop", data},
      {{std::nullopt, std::nullopt}, "@home", data},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_local_browse_dir(c.asked, data, c.env), c.want)
        << c.env.home.value_or("-") << " " << c.asked.value_or("-");
}

TEST_F(LocalFiles, ListingWithoutPathOrWithAliasesShowsTheHome) {
  fs::create_directories(home() / "Desktop");
  touch(home() / "Desktop" / "on-desktop.txt");
  touch(home() / "at-home.txt");
  for (const json& args : {json::object(), json{{"path", nullptr}}, json{{"path", ""}}, json{{"path", " @home "}}}) {
    const json l = ok("list_local_files", args);
    EXPECT_EQ(l.at("current_path"), fs::canonical(home()).string()) << args;
    EXPECT_EQ(names(l), (std::vector<std::string>{"Desktop", "at-home.txt"})) << args;
  }
  EXPECT_EQ(names(ok("list_local_files", {{"path", "@desktop"}})), std::vector<std::string>{"on-desktop.txt"});
  // Taken as a relative path of that name, which the working directory does not hold.
  EXPECT_EQ(error_of("list_local_files", {{"path", "@Desktop"}}),
            "unable to read @Desktop: No such file or directory (os error 2)");
}

TEST_F(LocalFiles, EntriesAreDirectoriesFirstThenCaseInsensitiveWithoutDotNames) {
  const fs::path d = tmp_.path() / "order";
  fs::create_directories(d / "z");
  fs::create_directories(d / "B");
  for (const char* f : {"b.txt", "A", ".hidden", "a.txt"}) touch(d / f);
  const json l = ok("list_local_files", {{"path", d.string()}});
  EXPECT_EQ(l.at("target_id"), "local");
  EXPECT_EQ(names(l), (std::vector<std::string>{"B", "z", "A", "a.txt", "b.txt"}));
  EXPECT_EQ(l.at("parent_path"), fs::canonical(tmp_.path()).string());
  const auto& b = entry(l, "B");
  EXPECT_EQ(b.at("path"), (fs::canonical(d) / "B").string());
  EXPECT_EQ(b.at("is_dir"), true);
  EXPECT_EQ(b.at("size_bytes"), 0);
  // Keys in the record's order.
  EXPECT_EQ(ok("list_local_files", {{"path", (d / "z").string()}}).dump(),
            json::parse(R"({"current_path":")" + (fs::canonical(d) / "z").string() +
                        R"(","entries":[],"parent_path":")" + fs::canonical(d).string() + R"(","target_id":"local"})")
                .dump());
}

// Asked for, dot names are listed too, in the same order; "." and ".." never.
TEST_F(LocalFiles, HiddenEntriesOnlyWhenAsked) {
  const fs::path d = tmp_.path() / "dots";
  fs::create_directories(d / ".config");
  fs::create_directories(d / "B");
  for (const char* f : {".bashrc", "a.txt", ".Z"}) touch(d / f);
  for (const auto& [asked, want] : std::vector<std::pair<json, std::vector<std::string>>>{
           {json(true), {".config", "B", ".bashrc", ".Z", "a.txt"}},
           {json(false), {"B", "a.txt"}},
       }) {
    const json l = ok("list_local_files", {{"path", d.string()}, {"includeHidden", asked}});
    EXPECT_EQ(names(l), want) << asked;
  }
  EXPECT_EQ(entry(ok("list_local_files", {{"path", d.string()}, {"includeHidden", true}}), ".bashrc").at("path"),
            (fs::canonical(d) / ".bashrc").string());
}

TEST_F(LocalFiles, RawListingTextKeepsTheFieldOrder) {
  const fs::path d = tmp_.path() / "one";
  fs::create_directories(d);
  touch(d / "f", "abc");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "f").c_str(), times, 0), 0);
  const auto a = invoke("list_local_files", {{"path", d.string()}});
  ASSERT_EQ(a.kind, Answer::Kind::Json) << a.text;
  const std::string c = fs::canonical(d).string();
  EXPECT_EQ(a.text, R"({"target_id":"local","current_path":")" + c + R"(","parent_path":")" +
                        fs::canonical(tmp_.path()).string() + R"(","entries":[{"name":"f","path":")" + c +
                        R"(/f","is_dir":false,"size_bytes":3,"modified_ms":1700000000123}]})");
}

TEST_F(LocalFiles, LinksTimesAndUndecodableNames) {
  const fs::path d = tmp_.path() / "kinds";
  fs::create_directories(d / "real-dir");
  touch(d / "old", "12345");
  ASSERT_EQ(::symlink("real-dir", (d / "dir-link").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere/at/all", (d / "dangling").c_str()), 0);
  touch(d / "bad\xff-name");
  struct timespec before_1970[2] = {{0, UTIME_OMIT}, {-86'400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "old").c_str(), before_1970, 0), 0);

  const json l = ok("list_local_files", {{"path", (d / "." / "real-dir" / "..").string() + "/"}});
  const std::string c = fs::canonical(d).string();
  EXPECT_EQ(l.at("current_path"), c);
  const json link = entry(l, "dir-link");
  EXPECT_EQ(link.at("is_dir"), false) << "a link to a directory is no directory here";
  EXPECT_EQ(link.at("size_bytes"), std::string("real-dir").size()) << "the link's own size";
  EXPECT_EQ(entry(l, "dangling").at("size_bytes"), std::string("/nowhere/at/all").size());
  EXPECT_EQ(entry(l, "old").at("modified_ms"), 0);
  EXPECT_EQ(entry(l, "old").at("size_bytes"), 5);
  const json bad = entry(l, "bad\xef\xbf\xbd-name");
  EXPECT_EQ(bad.at("path"), c + "/bad\xef\xbf\xbd-name");
}

TEST_F(LocalFiles, RootAndResolvedPathsAndUnreadableOnes) {
  const json root = ok("list_local_files", {{"path", "/"}});
  EXPECT_EQ(root.at("current_path"), "/");
  EXPECT_FALSE(root.contains("parent_path"));
  EXPECT_FALSE(root.at("entries").empty());
  EXPECT_EQ(entry(root, "usr").at("path"), "/usr");

  const json tmp = ok("list_local_files", {{"path", "/usr/../tmp"}});
  EXPECT_EQ(tmp.at("current_path"), "/tmp");
  EXPECT_EQ(tmp.at("parent_path"), "/");

  const fs::path missing = tmp_.path() / "missing";
  EXPECT_EQ(error_of("list_local_files", {{"path", missing.string()}}),
            "unable to read " + missing.string() + ": No such file or directory (os error 2)");
  touch(tmp_.path() / "plain");
  EXPECT_EQ(error_of("list_local_files", {{"path", (tmp_.path() / "plain").string()}}),
            "unable to read " + fs::canonical(tmp_.path() / "plain").string() + ": Not a directory (os error 20)");
  if (::geteuid() != 0) {
    fs::create_directories(tmp_.path() / "closed");
    fs::permissions(tmp_.path() / "closed", fs::perms::none);
    EXPECT_EQ(error_of("list_local_files", {{"path", (tmp_.path() / "closed").string()}}),
              "unable to read " + fs::canonical(tmp_.path() / "closed").string() + ": Permission denied (os error 13)");
    fs::permissions(tmp_.path() / "closed", fs::perms::owner_all);
  }
}

TEST_F(LocalFiles, HundredThousandEntriesAreAllListedInOrder) {
  constexpr int kEntries = 100'000;
  const fs::path d = tmp_.path() / "many";
  fs::create_directories(d);
  std::vector<int> order(kEntries);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  char name[32];
  for (int i : order) {
    // Every tenth a directory, names in mixed case.
    std::snprintf(name, sizeof name, i % 2 ? "F-%06d" : "f-%06d", i);
    if (i % 10 == 0)
      ASSERT_EQ(::mkdir((d / name).c_str(), 0700), 0);
    else
      ASSERT_EQ(::close(::open((d / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  }
  const json l = ok("list_local_files", {{"path", d.string()}});
  const auto got = names(l);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kEntries));
  std::vector<std::string> want;
  for (int dirs : {1, 0})
    for (int i = 0; i < kEntries; ++i)
      if ((i % 10 == 0) == (dirs == 1)) {
        std::snprintf(name, sizeof name, i % 2 ? "F-%06d" : "f-%06d", i);
        want.push_back(name);
      }
  EXPECT_EQ(got, want);
}

TEST_F(LocalFiles, CreatingFolders) {
  for (const char* bad : {"/", "   ", "", "//", " / "})
    EXPECT_EQ(error_of("create_local_dir", {{"path", bad}}), "invalid directory path") << bad;
  const fs::path deep = tmp_.path() / "new" / "two" / "three";
  EXPECT_EQ(ok("create_local_dir", {{"path", "  " + deep.string() + " "}}), json(nullptr));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(ok("create_local_dir", {{"path", deep.string()}}), json(nullptr)) << "an existing one is no error";
  touch(tmp_.path() / "a-file");
  EXPECT_EQ(error_of("create_local_dir", {{"path", (tmp_.path() / "a-file" / "below").string()}}),
            "Not a directory (os error 20)");
  // One relative name has a parent (the working directory) and passes the check.
  EXPECT_EQ(wevi_zivara_app_lib::commands::checked_create_path(" name "), fs::path("name"));
}

// A tree with links that point outside it, and things outside they point at.
struct LinkedTree {
  fs::path tree, outside;
  explicit LinkedTree(const fs::path& root) : tree(root / "tree"), outside(root / "outside") {
    fs::create_directories(tree / "sub" / "deeper");
    fs::create_directories(outside / "kept-dir");
    touch(outside / "kept-dir" / "keep.txt");
    touch(outside / "kept.txt");
    touch(tree / "a.txt");
    touch(tree / "sub" / "deeper" / "b.txt");
    for (const auto& [target, link] :
         std::vector<std::pair<fs::path, fs::path>>{{outside / "kept-dir", tree / "to-dir"},
                                                    {outside / "kept.txt", tree / "sub" / "to-file"},
                                                    {outside, tree / "sub" / "deeper" / "to-outside"},
                                                    {tree / "missing", tree / "dangling"}})
      EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  }
  bool outside_intact() const {
    return wevi_test::file_text(outside / "kept-dir" / "keep.txt") == "x" &&
           wevi_test::file_text(outside / "kept.txt") == "x";
  }
};

TEST_F(LocalFiles, DeletingATreeRemovesItsLinksNotWhatTheyPointAt) {
  LinkedTree t(tmp_.path());
  EXPECT_EQ(ok("delete_local_file", {{"path", t.tree.string() + "/"}}), json(nullptr));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.tree)));
  EXPECT_TRUE(t.outside_intact());
}

TEST_F(LocalFiles, DeletingALinkRemovesOnlyTheLink) {
  LinkedTree t(tmp_.path());
  for (const char* link : {"to-dir", "sub/to-file", "sub/deeper/to-outside"}) {
    EXPECT_EQ(ok("delete_local_file", {{"path", (t.tree / link).string()}}), json(nullptr)) << link;
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.tree / link))) << link;
    EXPECT_TRUE(t.outside_intact()) << link;
  }
  // A link to the home itself is only a link.
  ASSERT_EQ(::symlink(home().c_str(), (tmp_.path() / "home-link").c_str()), 0);
  EXPECT_EQ(ok("delete_local_file", {{"path", (tmp_.path() / "home-link").string()}}), json(nullptr));
  EXPECT_TRUE(fs::is_directory(home()));
  // Its metadata is read through the link: a dangling one is reported missing.
  EXPECT_EQ(error_of("delete_local_file", {{"path", (t.tree / "dangling").string()}}),
            "No such file or directory (os error 2)");
  EXPECT_EQ(ok("delete_local_file", {{"path", (t.tree / "a.txt").string()}}), json(nullptr));
  EXPECT_FALSE(fs::exists(t.tree / "a.txt"));
  EXPECT_EQ(error_of("delete_local_file", {{"path", (t.tree / "a.txt").string()}}),
            "No such file or directory (os error 2)");
}

TEST_F(LocalFiles, ProtectedPathsAreRefusedAndKept) {
  LinkedTree t(tmp_.path());
  fs::create_directories(home() / "docs");
  touch(home() / "docs" / "mine.txt");
  const fs::path data = tmp_.path() / "data";
  fs::create_directories(data / "uploads" / "old");
  const std::string h = home().string();
  struct Case {
    std::string path;
    std::string error;
  };
  const auto prot = [](const std::string& p) { return "refusing to delete protected path: " + p; };
  const std::vector<Case> cases = {
      {"", "refusing to delete root path"},
      {"  \t ", "refusing to delete root path"},
      {"tree", prot("tree")},
      {"./docs", prot("./docs")},
      {"../" + h, prot("../" + h)},
      {h, prot(h)},
      {" " + h + "/ ", prot(h + "/")},
      {h + "/.", prot(h + "/.")},
      {h + "/docs/..", prot(h + "/docs/..")},
      {h + "/../home", prot(h + "/../home")},
      {tmp_.path().string(), prot(tmp_.path().string())},  // holds the home and the data directory
      {data.string(), prot(data.string())},
      {data.string() + "/uploads/..", prot(data.string() + "/uploads/..")},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("delete_local_file", {{"path", c.path}}), c.error) << c.path;
  // The system's folders only through the check, which deletes nothing itself.
  const auto guard = commands::DeleteGuard::for_process(data);
  const std::vector<Case> system = {
      {"/", "refusing to delete root path"},
      {"///", "refusing to delete root path"},
      {"/tmp/..", "refusing to delete root path"},
      {"/etc", prot("/etc")},
      {"/usr/", prot("/usr/")},
      {"/usr/../var", prot("/usr/../var")},
      {"/tmp", prot("/tmp")},
      {"/home", prot("/home")},
      {"/bin/.", prot("/bin/.")},
      {"/lib/", prot("/lib/")},
  };
  for (const auto& c : system) {
    const auto target = commands::checked_delete_target(c.path, guard);
    EXPECT_EQ(target ? "chose " + target->string() : target.error(), c.error) << c.path;
  }
  EXPECT_EQ(commands::checked_delete_target("/usr/../tmp/y", guard), fs::path("/tmp/y"))
      << "the folders above resolved, the name kept";
  EXPECT_EQ(wevi_test::file_text(home() / "docs" / "mine.txt"), "x");
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::is_directory(t.tree));
  // What lies inside them is the user's to delete.
  EXPECT_EQ(ok("delete_local_file", {{"path", (home() / "docs").string()}}), json(nullptr));
  EXPECT_FALSE(fs::exists(home() / "docs"));
  EXPECT_EQ(ok("delete_local_file", {{"path", (data / "uploads").string()}}), json(nullptr));
  EXPECT_FALSE(fs::exists(data / "uploads"));
}

}  // namespace
