// The autostart entry under a private XDG_CONFIG_HOME and HOME: where it goes, its
// exact lines, how it reads back, and that desktop-file-validate accepts the Exec
// line of a path full of characters that need escaping.
#include "app/autostart/autostart.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wevi_zivara_app_lib::autostart;

struct AutostartStage {
  wevi_test::TempDir dir;
  wevi_test::ScopedEnv env;
  fs::path entry;
  AutostartStage() {
    env.set("XDG_CONFIG_HOME", dir.file("config"));
    env.set("HOME", dir.file("home"));
    env.unset("APPIMAGE");
    entry = dir / "config" / "autostart" / "io.wevi.zivaraapp.desktop";
  }
  // A regular file the entry may start, standing in for an AppImage.
  std::string fake_appimage(const std::string& name) {
    const fs::path path = dir / name;
    wevi_test::write_file(path, "#!/bin/sh\n");
    env.set("APPIMAGE", path.string());
    return path.string();
  }
};

std::string running_executable() { return fs::canonical("/proc/self/exe").string(); }

TEST(AutostartLocation, FollowsXdgConfigHomeThenHome) {
  AutostartStage stage;
  EXPECT_EQ(linux_desktop_path(), stage.entry);
  stage.env.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(linux_desktop_path(), stage.dir / "home" / ".config" / "autostart" / "io.wevi.zivaraapp.desktop");
  stage.env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(linux_desktop_path(), stage.dir / "home" / ".config" / "autostart" / "io.wevi.zivaraapp.desktop");
}

TEST(AutostartLocation, NoFolderFailsBothWaysAndReadsOff) {
  AutostartStage stage;
  stage.env.unset("XDG_CONFIG_HOME");
  stage.env.unset("HOME");
  EXPECT_EQ(linux_desktop_path(), std::nullopt);
  EXPECT_FALSE(is_autostart_enabled());
  for (const bool on : {true, false}) {
    const auto result = set_autostart_enabled(on);
    ASSERT_FALSE(result) << on;
    EXPECT_EQ(result.error(), "XDG config directory unavailable");
  }
}

TEST(AutostartEntry, WritesTheNineLinesAndReadsOn) {
  AutostartStage stage;
  const std::string exe = stage.fake_appimage("Wevi.AppImage");
  EXPECT_FALSE(is_autostart_enabled());
  ASSERT_TRUE(set_autostart_enabled(true));
  EXPECT_EQ(wevi_test::file_text(stage.entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Wevi Zivara\n"
            "Comment=Wevi Zivara Background Host & Controller\n"
            "Exec=\"" +
                exe +
                "\" --autostart\n"
                "Terminal=false\n"
                "StartupNotify=false\n"
                "X-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(is_autostart_enabled());
  // Nothing but the entry is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(stage.entry.parent_path()), fs::directory_iterator()), 1);
}

TEST(AutostartEntry, MissingAppImageFallsBackToTheRunningExecutable) {
  AutostartStage stage;
  stage.env.set("APPIMAGE", stage.dir.file("gone.AppImage"));
  ASSERT_TRUE(set_autostart_enabled(true));
  EXPECT_NE(wevi_test::file_text(stage.entry).find("Exec=" + exec_value(running_executable()) + "\n"),
            std::string::npos);
  // A folder is not a regular file either.
  stage.env.set("APPIMAGE", stage.dir.path().string());
  ASSERT_TRUE(set_autostart_enabled(true));
  EXPECT_NE(wevi_test::file_text(stage.entry).find("Exec=" + exec_value(running_executable()) + "\n"),
            std::string::npos);
}

TEST(AutostartEntry, HiddenEntryReadsOffUntilEnablingOverwritesIt) {
  AutostartStage stage;
  fs::create_directories(stage.entry.parent_path());
  wevi_test::write_file(stage.entry, "[Desktop Entry]\nType=Application\nExec=other\nHidden=true\n");
  EXPECT_FALSE(is_autostart_enabled());
  stage.fake_appimage("a.AppImage");
  ASSERT_TRUE(set_autostart_enabled(true));
  EXPECT_EQ(wevi_test::file_text(stage.entry).find("Hidden"), std::string::npos);
  EXPECT_TRUE(is_autostart_enabled());
}

TEST(AutostartEntry, DisablingRemovesTheEntryAndSucceedsWithoutOne) {
  AutostartStage stage;
  EXPECT_TRUE(set_autostart_enabled(false));  // none yet, no folder even
  stage.fake_appimage("a.AppImage");
  ASSERT_TRUE(set_autostart_enabled(true));
  ASSERT_TRUE(set_autostart_enabled(false));
  EXPECT_FALSE(fs::exists(stage.entry));
  EXPECT_FALSE(is_autostart_enabled());
  EXPECT_TRUE(set_autostart_enabled(false));
}

TEST(AutostartEntry, AFileWhereTheFolderShouldBeFailsWithTheFolderText) {
  AutostartStage stage;
  fs::create_directories(stage.dir / "config");
  wevi_test::write_file(stage.dir / "config" / "autostart", "not a folder");
  const auto result = set_autostart_enabled(true);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to create autostart directory: ")) << result.error();
}

TEST(AutostartEntry, ForeignEntryCountsAsOn) {
  AutostartStage stage;
  fs::create_directories(stage.entry.parent_path());
  wevi_test::write_file(stage.entry, "[Desktop Entry]\nExec=something-else\n");
  EXPECT_TRUE(is_autostart_enabled());
}

TEST(AutostartEntry, ReadingTable) {
  struct Case {
    std::string text;
    bool on;
  } cases[] = {
      {"", true},
      {"X-GNOME-Autostart-enabled=true\n", true},
      {"X-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nName=x\nHidden=true", false},
      {"Hidden=false\n", true},
      {"hidden=true\n", true},  // the search is case-sensitive
      {"# X-GNOME-Autostart-enabled=false in a comment still counts\n", false},
      {std::string("Name=\xff\xfe\n"), false},  // not text
  };
  for (const auto& c : cases) EXPECT_EQ(entry_text_enabled(c.text), c.on) << c.text;
}

TEST(AutostartExec, QuotingTable) {
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/opt/wevi/wevi", R"("/opt/wevi/wevi" --autostart)"},
      {"/opt/my apps/wevi", R"("/opt/my apps/wevi" --autostart)"},
      {"/opt/100%/wevi", R"("/opt/100%%/wevi" --autostart)"},
      {"/opt/a\"b/wevi", R"("/opt/a\\"b/wevi" --autostart)"},
      {"/opt/$HOME/wevi", R"("/opt/\\$HOME/wevi" --autostart)"},
      {"/opt/a`b`/wevi", R"("/opt/a\\`b\\`/wevi" --autostart)"},
      {"/opt/a\\b/wevi", R"("/opt/a\\\\b/wevi" --autostart)"},
      {"/opt/a\tb\nc/wevi", R"("/opt/a\tb\nc/wevi" --autostart)"},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_value(c.path), c.exec) << c.path;
}

TEST(AutostartExec, DesktopFileValidateAcceptsAPathThatNeedsEscaping) {
  ASSERT_EQ(::access("/usr/bin/desktop-file-validate", X_OK), 0) << "scripts/install-deps installs desktop-file-utils";
  AutostartStage stage;
  const std::string exe = stage.fake_appimage("my apps 100% \"best\" $HOME `x` back\\slash.AppImage");
  ASSERT_TRUE(set_autostart_enabled(true));
  const auto run = wevi_test::run_program({"/usr/bin/desktop-file-validate", stage.entry.string()}, "");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_TRUE(is_autostart_enabled());
}

}  // namespace
