// The rule for secrets and logs, and the pass that closes a folder tree to others: what
// is accepted, what is refused, and that nothing is followed through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "proto/private_file/private_file.hpp"
#include "support/temp_files.hpp"

namespace wevi_proto::private_file {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool is_link(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(OpenPrivateFile, HoldsWhatIsInThePathsPlaceToTheRule) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& outside)> make;
    int flags;
    int err;              // 0: accepted
    const char* says;     // part of the refusal text
    unsigned mode_after;  // of the path itself when accepted
  };
  const Case cases[] = {
      {"own 0600 file", [](auto& f, auto&) { wevi_test::write_file(f, "x"), ::chmod(f.c_str(), 0600); }, O_RDONLY, 0,
       "", 0600},
      {"own 0644 file loses its group and other bits",
       [](auto& f, auto&) { wevi_test::write_file(f, "x"), ::chmod(f.c_str(), 0644); }, O_RDONLY, 0, "", 0600},
      {"missing file made with O_CREAT", [](auto&, auto&) {}, O_WRONLY | O_CREAT | O_APPEND, 0, "", 0600},
      {"missing file without O_CREAT", [](auto&, auto&) {}, O_RDONLY, ENOENT, "No such file", 0},
      {"link to a file", [](auto& f, auto& o) { ::symlink(o.c_str(), f.c_str()); }, O_RDONLY, ELOOP, "symbolic link",
       0},
      {"link appended to", [](auto& f, auto& o) { ::symlink(o.c_str(), f.c_str()); }, O_WRONLY | O_APPEND | O_CREAT,
       ELOOP, "symbolic link", 0},
      {"dangling link with O_CREAT", [](auto& f, auto& o) { ::symlink((o.parent_path() / "made").c_str(), f.c_str()); },
       O_WRONLY | O_CREAT | O_APPEND, ELOOP, "symbolic link", 0},
      {"fifo", [](auto& f, auto&) { ::mkfifo(f.c_str(), 0600); }, O_RDONLY, EPERM, "not a regular file", 0},
      {"folder", [](auto& f, auto&) { fs::create_directory(f); }, O_RDONLY, EPERM, "not a regular file", 0},
      {"file of another user",
       [](auto& f, auto&) {
         wevi_test::write_file(f, "x"), ::chmod(f.c_str(), 0600), (void)::chown(f.c_str(), 4242, 4242);
       },
       O_RDONLY, EPERM, "owned by uid 4242", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.says).starts_with("owned") && ::geteuid() != 0) continue;  // chown needs root
    wevi_test::TempDir dir;
    const fs::path file = dir / "secret";
    const fs::path outside = dir / "outside";
    wevi_test::write_file(outside, "outside");
    ::chmod(outside.c_str(), 0644);
    c.make(file, outside);
    auto opened = open_private_file(file, c.flags);
    if (c.err == 0) {
      ASSERT_TRUE(opened) << opened.error().text;
      EXPECT_EQ(::fcntl(opened->fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      EXPECT_EQ(::fcntl(opened->fd, F_GETFL) & O_NONBLOCK, 0);
      ::close(opened->fd);
      EXPECT_EQ(mode_of(file), c.mode_after);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().err, c.err);
      EXPECT_NE(opened.error().text.find(c.says), std::string::npos) << opened.error().text;
      if (c.err != ENOENT) EXPECT_NE(opened.error().text.find(file.string()), std::string::npos);
    }
    EXPECT_EQ(wevi_test::file_text(outside), "outside") << "a link's target is never written";
    EXPECT_EQ(mode_of(outside), 0644u) << "nor changed";
    EXPECT_FALSE(fs::exists(dir / "made")) << "nor created";
  }
}

TEST(CloseTreeToOthers, TightensWhatIsOursAndFollowsNoLink) {
  wevi_test::TempDir tmp;
  const fs::path root = tmp / "data";
  const fs::path elsewhere = tmp / "elsewhere";
  struct Entry {
    const char* path;  // below root; "=>x" makes a link to elsewhere/x
    char kind;         // 'd' folder, 'f' file, 'l' link
    unsigned before;
    unsigned after;
    uid_t owner = 0;
  };
  const Entry entries[] = {
      {"", 'd', 0755, 0700},
      {"crash_guard", 'd', 0755, 0700},
      {"crash_guard/pending_a.json", 'f', 0644, 0600},
      {"crash_guard/active_1.json", 'f', 0666, 0600},
      {"hot_ui/a/b", 'd', 0750, 0700},
      {"hot_ui/a/b/index.js", 'f', 0640, 0600},
      {"updates/Wevi.AppImage", 'f', 0755, 0700},
      {"updates", 'd', 0711, 0700},
      {"host_ed25519.key", 'f', 0400, 0400},
      {"hosts.json", 'f', 0600, 0600},
      {"theirs", 'd', 0755, 0755, 4242},
      {"theirs/file", 'f', 0644, 0644, 4242},
      {"their_file", 'f', 0644, 0644, 4242},
      {"diagnostics", 'd', 0755, 0700},
      {"diagnostics/wevi-diag.log", 'l', 0644, 0644},
      {"linked_folder", 'l', 0755, 0755},
  };
  fs::create_directories(elsewhere / "diagnostics");
  wevi_test::write_file(elsewhere / "diagnostics/wevi-diag.log", "theirs");
  fs::create_directories(elsewhere / "linked_folder");
  wevi_test::write_file(elsewhere / "linked_folder/inner", "x");
  ::chmod((elsewhere / "linked_folder/inner").c_str(), 0644);
  const bool root_user = ::geteuid() == 0;  // giving files to another user needs root
  for (const Entry& e : entries) {
    if (e.owner != 0 && !root_user) continue;
    const fs::path p = root / e.path;
    if (e.kind == 'd') fs::create_directories(p);
    if (e.kind == 'f') fs::create_directories(p.parent_path()), wevi_test::write_file(p, "x");
    if (e.kind == 'l') {
      const fs::path target = elsewhere / e.path;
      fs::create_directories(target.parent_path());
      ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
      ::chmod(target.c_str(), e.before);
      continue;
    }
    ::chmod(p.c_str(), e.before);
    if (e.owner != 0) ASSERT_EQ(::chown(p.c_str(), e.owner, e.owner), 0);
  }
  close_tree_to_others(root, ::geteuid());
  for (const Entry& e : entries) {
    if (e.owner != 0 && !root_user) continue;
    const fs::path p = root / e.path;
    if (e.kind == 'l') {
      EXPECT_TRUE(is_link(p)) << e.path;
      EXPECT_EQ(mode_of(elsewhere / e.path), e.before) << "a link's target is left as it is: " << e.path;
      continue;
    }
    EXPECT_EQ(mode_of(p), e.after) << e.path << " from " << std::oct << e.before;
  }
  EXPECT_EQ(mode_of(elsewhere / "linked_folder/inner"), 0644u) << "a linked folder is not entered";
  EXPECT_EQ(wevi_test::file_text(elsewhere / "diagnostics/wevi-diag.log"), "theirs");
}

TEST(CloseTreeToOthers, ARootThatIsALinkOrNotOursIsLeftAlone) {
  wevi_test::TempDir tmp;
  fs::create_directories(tmp / "real/sub");
  ::chmod((tmp / "real").c_str(), 0755);
  ::chmod((tmp / "real/sub").c_str(), 0755);
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  close_tree_to_others(tmp / "link", ::geteuid());
  EXPECT_EQ(mode_of(tmp / "real"), 0755u);
  EXPECT_EQ(mode_of(tmp / "real/sub"), 0755u);
  close_tree_to_others(tmp / "real", ::geteuid() + 1);
  EXPECT_EQ(mode_of(tmp / "real"), 0755u) << "not the owner's";
  EXPECT_EQ(mode_of(tmp / "real/sub"), 0755u);
}

}  // namespace
}  // namespace wevi_proto::private_file
