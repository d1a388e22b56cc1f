// Writing a shortcut: the folders each destination names, the icon written
// from its data URL (or the theme icon), the launcher's text and mode, a
// second write replacing the first, the failures, and the launcher accepted
// by desktop-file-validate.
#include <sys/stat.h>
#include <unistd.h>

#include "proto/json/record.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "zivara/shortcut/shortcut_files.hpp"
#include "zivara/shortcut/shortcut_text.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = wevi_zivara::shortcut;
using wevi_proto::url::ZivaraShortcutRequest;

constexpr std::string_view kSlug = "host-a-desktop-com-example-game";
// The eight bytes of the PNG signature.
constexpr std::string_view kPngDataUrl = "data:image/png;base64,iVBORw0KGgo=";
const std::string kPngSignature = "\x89PNG\r\n\x1a\n";

ZivaraShortcutRequest request(std::string destination) {
  ZivaraShortcutRequest r;
  r.app_name = "Game";
  r.launch_uri.host = "Host A";
  r.launch_uri.target = "Desktop";
  r.launch_uri.package_name = "com.Example.Game";
  r.launch_uri.title = "100% fun";
  r.destination = std::move(destination);
  return r;
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The line of the launcher that starts with `key=`, without it.
std::string value_of(const std::string& text, std::string_view key) {
  const std::string prefix = "\n" + std::string(key) + "=";
  const auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  const auto end = text.find('\n', at + 1);
  return text.substr(at + prefix.size(), end - at - prefix.size());
}

class ShortcutFiles : public ::testing::Test {
 protected:
  fs::path home() const { return tmp_.path() / "home"; }
  wevi_test::TempDir tmp_;
};

TEST_F(ShortcutFiles, DestinationFolders) {
  // "Applications" is a folder path of its own, relative to the working folder.
  fs::create_directories(tmp_.path() / "cwd");
  struct Cwd {
    fs::path before = fs::current_path();
    explicit Cwd(const fs::path& p) { fs::current_path(p); }
    ~Cwd() { fs::current_path(before); }
  } cwd(tmp_.path() / "cwd");
  struct Case {
    std::string destination;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {"applications", home() / ".local/share/applications"},
      {" applications ", home() / ".local/share/applications"},
      {"desktop", home() / "Desktop"},
      {"", home() / "Desktop"},
      {"   ", home() / "Desktop"},
      {"Applications", tmp_.path() / "cwd" / "Applications"},
      {(tmp_.path() / "chosen/deep").string(), tmp_.path() / "chosen/deep"},
  };
  for (const auto& c : cases) {
    const auto made = sc::create_native_zivara_shortcut(request(c.destination), home());
    ASSERT_TRUE(made) << c.destination << ": " << made.error();
    const fs::path want = c.folder / ("wevi-remote-" + std::string(kSlug) + ".desktop");
    EXPECT_TRUE(fs::equivalent(made->path, want)) << c.destination << " wrote " << made->path;
    EXPECT_EQ(made->platform, "linux");
    EXPECT_EQ(made->launch_url, request("").launch_uri.to_scheme_url());
    EXPECT_EQ(made->app_user_model_id, "com.wevi.remote." + std::string(kSlug));
    EXPECT_EQ(mode_of(made->path), 0644u) << "readable, not executable";
  }
}

TEST_F(ShortcutFiles, IconFromItsDataUrlAndTheThemeIconOtherwise) {
  auto r = request("desktop");
  r.host_label = "Living Room PC";
  r.icon_data_url = std::string(kPngDataUrl);
  const auto made = sc::create_native_zivara_shortcut(r, home());
  ASSERT_TRUE(made) << made.error();
  const fs::path icon =
      home() / ".local/share/icons/hicolor/256x256/apps" / ("wevi-remote-" + std::string(kSlug) + ".png");
  EXPECT_EQ(wevi_test::read_file(icon), kPngSignature);
  EXPECT_EQ(mode_of(icon), 0644u);
  const std::string text = wevi_test::read_file(made->path).value_or("");
  EXPECT_EQ(value_of(text, "Icon"), icon.string());
  EXPECT_EQ(value_of(text, "Name"), "Game (Living Room PC)");
  EXPECT_EQ(value_of(text, "Exec"), "xdg-open " + sc::desktop_exec_argument(made->launch_url));
  EXPECT_NE(made->launch_url.find("title=100%25%20fun"), std::string::npos) << made->launch_url;
  EXPECT_NE(value_of(text, "Exec").find("title=100%%25%%20fun"), std::string::npos) << "percent signs doubled";

  // An icon that does not decode, one whose folder cannot be made: the theme icon.
  std::vector<std::function<void()>> spoil = {
      [&] { r.icon_data_url = "data:image/png;base64,@@@"; },
      [&] {
        r.icon_data_url = std::string(kPngDataUrl);
        fs::remove_all(home() / ".local/share/icons");
        wevi_test::write_file(home() / ".local/share/icons", "a file in the way");
      },
  };
  for (std::size_t i = 0; i < spoil.size(); ++i) {
    spoil[i]();
    const auto again = sc::create_native_zivara_shortcut(r, home());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->path, made->path) << "the same launcher replaced";
    EXPECT_EQ(value_of(wevi_test::read_file(again->path).value_or(""), "Icon"), "wevi-remote") << i;
  }
}

TEST_F(ShortcutFiles, Failures) {
  {
    wevi_test::ScopedEnv env;
    env.unset("HOME");
    env.unset("USERPROFILE");
    EXPECT_EQ(sc::user_home_dir(), std::nullopt);
    const auto made = sc::create_native_zivara_shortcut(request((tmp_.path() / "own").string()));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), sc::kNoHomeText);
    EXPECT_FALSE(fs::exists(tmp_.path() / "own")) << "nothing written";
    env.set("USERPROFILE", home().string());
    EXPECT_EQ(sc::user_home_dir(), home());
  }
  // A file where the launcher folder should be; a folder where the launcher should be.
  wevi_test::write_file(tmp_.path() / "blocker", "x");
  auto r = request((tmp_.path() / "blocker/sub").string());
  r.icon_data_url = std::string(kPngDataUrl);
  auto made = sc::create_native_zivara_shortcut(r, home());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), std::make_error_code(std::errc::not_a_directory).message());

  const fs::path folder = tmp_.path() / "taken";
  fs::create_directories(folder / ("wevi-remote-" + std::string(kSlug) + ".desktop"));
  made = sc::create_native_zivara_shortcut(request(folder.string()), home());
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("failed to replace"), std::string::npos) << made.error();
}

TEST_F(ShortcutFiles, DesktopFileValidateAcceptsTheLauncher) {
  if (!wevi_test::run_program({"desktop-file-validate", "--help"}, "").status)
    GTEST_SKIP() << "desktop-file-validate is not installed";
  std::vector<ZivaraShortcutRequest> requests = {request("desktop"), request("desktop")};
  requests[1].app_name = "  \xE6\xB8\xB8\xE6\x88\x8F: \"Best\" <1>  ";
  requests[1].host_label = "PC\tof Ann";
  requests[1].launch_uri.addr = "[fd00::5]:17582";
  requests[1].launch_uri.orientation = "landscape";
  requests[1].icon_data_url = std::string(kPngDataUrl);
  for (const auto& r : requests) {
    const auto made = sc::create_native_zivara_shortcut(r, home());
    ASSERT_TRUE(made) << made.error();
    const auto run = wevi_test::run_program({"desktop-file-validate", made->path}, "");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("error"), std::string::npos) << run.out;
  }
}

TEST(ShortcutArtifact, JsonKeysInOrder) {
  sc::CreatedShortcutArtifact a{"linux", "/h/Desktop/wevi-remote-x.desktop", "weviremote://launch?host=x",
                                "com.wevi.remote.x"};
  EXPECT_EQ(
      wevi_proto::json::write_text(a),
      R"({"platform":"linux","path":"/h/Desktop/wevi-remote-x.desktop","launch_url":"weviremote://launch?host=x",)"
      R"("app_user_model_id":"com.wevi.remote.x"})");
}

}  // namespace
