// The local path policy of the file tools in a temporary HOME, and the scratch folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_files.hpp"
#include "test_host.hpp"
#include "zivara/mcp_core/local_paths.hpp"

namespace {

using namespace wevi_test::mcp_core;
namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  // Copies the old value before changing it, because the pointer from getenv may stop being valid
  // once the environment is written. A variable that was not set leaves old_ empty, so the
  // destructor removes it again instead of leaving an empty string behind.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    set(value);
  }
  ~EnvVar() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v)
      ::setenv(name_, v->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // Held as a bare pointer and read again in the destructor, so the name has to outlive the
  // object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

class LocalPathTest : public testing::Test {
 protected:
  void SetUp() override {
    // Made canonical first because the tests compare accepted paths with home_: a temporary folder
    // reached through a symlink would give two spellings of the same place.
    home_ = fs::canonical(root_.path()) / "home";
    // The data directory lies inside home, so being below home is not enough to be accepted.
    // link-to-data leads into it from the permitted work folder, and dangling points at a name
    // that is never created.
    data_ = home_ / "wevi-data";
    fs::create_directories(data_);
    fs::create_directories(home_ / "work");
    wevi_test::write_file(home_ / "work" / "in.txt", "x");
    wevi_test::write_file(data_ / "vault.key", "secret");
    fs::create_directory_symlink(data_, home_ / "work" / "link-to-data");
    fs::create_symlink(home_ / "missing-target", home_ / "work" / "dangling");
    engine_ = engine_on(data_);
  }
  // An accepted path gives an empty string, which lets one table hold refusals and acceptances
  // alike.
  std::string code(std::string_view path, bool allow_missing = true) {
    auto r = engine_->validate_local_mcp_transfer_path(path, allow_missing);
    return r ? "" : r.error().code;
  }
  std::string message(std::string_view path, bool allow_missing = true) {
    auto r = engine_->validate_local_mcp_transfer_path(path, allow_missing);
    return r ? "" : r.error().message;
  }

  wevi_test::TempDir root_;
  fs::path home_, data_;
  std::optional<EnvVar> home_var_, profile_var_;
  std::shared_ptr<mc::McpAdapterEngine> engine_;
};

constexpr std::string_view kCredentials =
    "access to local SSH/GPG/AWS credentials or OS autostart directories is forbidden via MCP file transfer";

TEST_F(LocalPathTest, RefusalsAndAcceptedPaths) {
  EnvVar home("HOME", home_.string());
  EnvVar profile("USERPROFILE", std::nullopt);
  struct Case {
    std::string path;
    bool allow_missing;
    std::string code;
  };
  // The byte string is built with its length, since a plain literal would end at the NUL. "~/work"
  // exists but is a directory, so it fails as a file that must exist and passes when a missing one
  // is allowed. Under link-to-data even the absent x/y is refused, because the existing part
  // already resolves into the data directory. Protected names match without regard to case and as
  // whole components: .SSH is refused, notes.bashrc is not.
  const std::vector<Case> cases = {
      {"   ", true, "INVALID_ARGUMENT"},
      {std::string("a\0b", 3), true, "INVALID_ARGUMENT"},
      {"a/../b", true, "PATH_TRAVERSAL_FORBIDDEN"},
      {"~/work/../x", true, "PATH_TRAVERSAL_FORBIDDEN"},
      {"~/work/out.bin", true, ""},
      {"~/work/new/deeper/out.bin", true, ""},
      {"~/work/in.txt", false, ""},
      {"~/work/out.bin", false, "FILE_NOT_FOUND"},
      {"~/work", false, "FILE_NOT_FOUND"},
      {"~/work", true, ""},
      {(data_ / "vault.key").string(), false, "FILESYSTEM_SCOPE_DENIED"},
      {(data_ / "new.bin").string(), true, "FILESYSTEM_SCOPE_DENIED"},
      {"~/work/link-to-data/vault.key", false, "FILESYSTEM_SCOPE_DENIED"},
      {"~/work/link-to-data/x/y", true, "FILESYSTEM_SCOPE_DENIED"},
      {"~/work/dangling/x", true, "FILESYSTEM_SCOPE_DENIED"},
      {"~/.SSH/id_ed25519", true, "FILESYSTEM_SCOPE_DENIED"},
      {"~/work/project/.ssh/config", true, "FILESYSTEM_SCOPE_DENIED"},
      {"~/.Config/Autostart/x.desktop", true, "FILESYSTEM_SCOPE_DENIED"},
      {"~/.config/systemd/user/a.service", true, "FILESYSTEM_SCOPE_DENIED"},
      {"~/.bashrc", true, "FILESYSTEM_SCOPE_DENIED"},
      {"~/.profile", true, "FILESYSTEM_SCOPE_DENIED"},
      {"~/.local/bin/tool", true, "FILESYSTEM_SCOPE_DENIED"},
      {"~/.git-credentials", true, "FILESYSTEM_SCOPE_DENIED"},
      {"/etc/cron.d/x", true, "FILESYSTEM_SCOPE_DENIED"},
      {"/usr/local/bin/x", true, "FILESYSTEM_SCOPE_DENIED"},
      {"/var/spool/cron/crontabs/me", true, "FILESYSTEM_SCOPE_DENIED"},
      {"/proc/self/environ", false, "FILESYSTEM_SCOPE_DENIED"},
      {"~/work/notes.bashrc", true, ""},
      {"~/./work/x.bin", true, ""},
      {"~/./.bashrc", true, "FILESYSTEM_SCOPE_DENIED"},
  };
  for (const auto& k : cases) EXPECT_EQ(code(k.path, k.allow_missing), k.code) << k.path;
  // Keys and shell start-up files share one message, so the text does not tell which rule matched.
  EXPECT_EQ(message("~/.ssh/id_rsa"), kCredentials);
  EXPECT_EQ(message("~/.bashrc"), kCredentials);
  EXPECT_EQ(message("~/work/link-to-data/a"),
            "access to Wevi Zivara local vault/configuration data directory is forbidden via MCP file transfer");
  EXPECT_EQ(message("~/work/dangling/x"),
            "local transfer path traverses a broken or dangling symlink: " + (home_ / "work" / "dangling").string());
  // Messages show the expanded path, not the "~" the caller typed.
  EXPECT_EQ(message("~/work/none.txt", false), "local file does not exist: " + (home_ / "work" / "none.txt").string());
  // Neither "new" nor the file exists; the result is still the full absolute path below home.
  auto ok = engine_->validate_local_mcp_transfer_path("~/work/new/out.bin", true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, home_ / "work" / "new" / "out.bin");
  auto tilde = engine_->validate_local_mcp_transfer_path("~", true);
  ASSERT_TRUE(tilde);
  EXPECT_EQ(*tilde, home_);
}

TEST_F(LocalPathTest, HomeMarkers) {
  struct Case {
    std::optional<std::string> home, profile;
    std::string path;
    fs::path want;
  };
  const fs::path other = home_ / "work";
  const fs::path cwd = fs::current_path();
  // "~" takes HOME first and USERPROFILE second; %USERPROFILE%, in any case, takes them the other
  // way round. With neither set, "~" is an ordinary folder name below the working directory. The
  // doubled escapes in the fourth path are two real backslashes, which count as one separator.
  const std::vector<Case> cases = {
      {home_.string(), std::nullopt, "~/work/a.txt", home_ / "work" / "a.txt"},
      {std::nullopt, other.string(), "~/a.txt", other / "a.txt"},
      {std::nullopt, std::nullopt, "~/a.txt", cwd / "~" / "a.txt"},
      {home_.string(), other.string(), "%userprofile%\\\\a.txt", other / "a.txt"},
      {home_.string(), std::nullopt, "%USERPROFILE%/work/b", home_ / "work" / "b"},
      {home_.string(), other.string(), "%UserProfile%", other},
      {home_.string(), std::nullopt, "~\\work", home_ / "work"},
  };
  for (const auto& k : cases) {
    EnvVar h("HOME", k.home);
    EnvVar p("USERPROFILE", k.profile);
    auto r = engine_->validate_local_mcp_transfer_path(k.path, true);
    ASSERT_TRUE(r) << k.path << " " << r.error().message;
    EXPECT_EQ(*r, k.want) << k.path;
  }
  // Twelve bytes, then a two-byte character: not the marker.
  EnvVar h("HOME", home_.string());
  // The text before the slash is 13 bytes long, just like %USERPROFILE%, so a comparison by length
  // alone would take it for the marker. It has to stay a plain relative name.
  const std::string odd = "%USERPROFIL\xc3\xa9/x";
  auto r = engine_->validate_local_mcp_transfer_path(odd, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fs::weakly_canonical(cwd) / odd);
}

TEST_F(LocalPathTest, ScratchFoldersAreOwnerOnly) {
  // Two calls on one engine must give two different folders, both under the same mcp_tmp root.
  auto a = engine_->create_private_mcp_tmp_subdir();
  auto b = engine_->create_private_mcp_tmp_subdir();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), data_ / "mcp_tmp");
  EXPECT_EQ(a->filename().string().size(), 32u);
  // The shared root is checked as well as the new folder: both must be 0700, with no bits for
  // group or others.
  for (const fs::path& p : {data_ / "mcp_tmp", *a}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  auto none = engine_on({})->create_private_mcp_tmp_subdir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "MCP data directory is unavailable");
  // A file where the scratch root should be.
  wevi_test::TempDir blocked;
  // A plain file holds the name, so the directory cannot be made and the call has to return an
  // error.
  wevi_test::write_file(blocked.path() / "mcp_tmp", "");
  auto fail = engine_on(blocked.path())->create_private_mcp_tmp_subdir();
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().code, "IO_ERROR");
  EXPECT_TRUE(fail.error().message.starts_with("failed to create mcp_tmp")) << fail.error().message;
}

// These need no fixture: the paths are judged by their names, wherever in the path the protected
// part appears and whatever its case.
TEST(LocalPathNames, SensitiveNamesAnywhere) {
  for (const char* p : {"/x/.aws/credentials", "/Users/a/Library/LaunchAgents/x.plist", "/a/LIBRARY/launchdaemons",
                        "/c/Users/a/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup/x.lnk", "/p/.gnupg"})
    EXPECT_TRUE(mc::is_sensitive_local_credential_or_autostart_path(p)) << p;
  // Near misses: a name without its dot, another child of .config, a shortened folder name and a
  // longer name that merely starts with .ssh.
  for (const char* p : {"/x/ssh/a", "/x/.config/other", "/Library/Launch", "/a/.sshx"})
    EXPECT_FALSE(mc::is_sensitive_local_credential_or_autostart_path(p)) << p;
}

}  // namespace
