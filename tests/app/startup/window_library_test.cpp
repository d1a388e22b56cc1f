// The program and its window library (libwevi-remote-gui.so): the modes
// without a window map neither the library nor GTK, WebKit and their stack;
// the graphical start-up loads the library only from beside the real
// executable and refuses one it cannot trust, with a message that names the
// file; the library keeps no second copy of what the program holds.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/mapped_objects.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kProgram = WEVI_REMOTE_PATH;
const fs::path kLibrary = WEVI_GUI_LIBRARY_PATH;

// The libraries of the window: GTK, GDK, WebKit, JavaScriptCore, cairo,
// pango, libsoup, ATK, harfbuzz and our own window library.
bool window_object(const std::string& path) {
  static const std::regex kWindow(
      R"((libgtk|libgdk|libwebkit|libjavascriptcore|libcairo|libpango|libsoup|libatk|libharfbuzz|libwevi-remote-gui))");
  return std::regex_search(fs::path(path).filename().string(), kWindow);
}

class WindowLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "data");
    env_.set("WEVI_ZIVARA_DATA_DIR", (tmp_ / "data").string());
    env_.set("HOME", tmp_.path().string());
  }
  wevi_test::TempDir tmp_;
  wevi_test::ScopedEnv env_;
};

TEST_F(WindowLibrary, ModesWithoutAWindowMapNoneOfItsLibraries) {
  const std::vector<std::vector<std::string>> modes = {
      {"--version"}, {"remote", "--help"}, {"zivara", "--help"}, {"mcp", "config"}, {"login", "--help"}};
  for (const auto& words : modes) {
    std::vector<std::string> argv{kProgram.string()};
    argv.insert(argv.end(), words.begin(), words.end());
    const auto run = wevi_test::run_mapping_objects(argv);
    const std::string mode = ::testing::PrintToString(words);
    EXPECT_EQ(run.status, 0) << mode;
    // The loader's account is there: the C library is always mapped.
    EXPECT_TRUE(std::ranges::any_of(run.objects, [](const std::string& o) { return o.find("libc.so") != o.npos; }))
        << mode;
    for (const auto& o : run.objects) EXPECT_FALSE(window_object(o)) << mode << " maps " << o;
  }
}

// The window's start-up as far as it goes without a display: crash-dialog
// mode needs neither the single instance nor the crash guard, and its first
// step inside the library is to open the display.
wevi_test::ProgramRun start_window(const fs::path& program, const fs::path& report) {
  wevi_test::ScopedEnv env;
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  return wevi_test::run_program({program.string(), "--crash-dialog", report.string()}, "");
}
constexpr std::string_view kNoDisplay = "cannot open the display";

TEST_F(WindowLibrary, TheWindowLoadsItsLibraryFromBesideTheRealExecutable) {
  // Through a link elsewhere: the real file's folder has the library.
  const fs::path elsewhere = tmp_ / "bin";
  fs::create_directories(elsewhere);
  fs::create_symlink(kProgram, elsewhere / "wevi-remote");
  const auto run = start_window(elsewhere / "wevi-remote", tmp_ / "report.json");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(kNoDisplay), std::string::npos) << run.err;
}

// A copy of the program in a folder of its own, with the library as each case
// leaves it: what the window's start-up says, and that the command line runs
// there all the same.
TEST_F(WindowLibrary, ALibraryThatCannotBeTrustedOrLoadedIsRefusedNamingIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> prepare;
    std::vector<std::string> expected;  // in the message; empty: the library loads
  };
  const auto copy_library = [](const fs::path& dir) { fs::copy_file(kLibrary, dir / "libwevi-remote-gui.so"); };
  const std::vector<Case> cases = {
      {"a trusted copy", copy_library, {}},
      {"missing", [](const fs::path&) {}, {"No such file or directory"}},
      {"group-writable",
       [&](const fs::path& dir) {
         copy_library(dir);
         ::chmod((dir / "libwevi-remote-gui.so").c_str(), 0775);
       },
       {"group or others may write it"}},
      {"writable by others",
       [&](const fs::path& dir) {
         copy_library(dir);
         ::chmod((dir / "libwevi-remote-gui.so").c_str(), 0757);
       },
       {"group or others may write it"}},
      {"owned by another user",
       [&](const fs::path& dir) {
         copy_library(dir);
         ASSERT_EQ(::chown((dir / "libwevi-remote-gui.so").c_str(), 4242, 4242), 0);
       },
       {"owned by another user (uid 4242)"}},
      {"in a folder others may write",
       [&](const fs::path& dir) {
         copy_library(dir);
         ::chmod(dir.c_str(), 0777);
       },
       {"its folder is unsafe"}},
      {"a symbolic link",
       [](const fs::path& dir) { fs::create_symlink(kLibrary, dir / "libwevi-remote-gui.so"); },
       {"refused: a symbolic link"}},
      {"not a library",
       [](const fs::path& dir) {
         wevi_test::write_file(dir / "libwevi-remote-gui.so", std::string(4096, 'x'));
         ::chmod((dir / "libwevi-remote-gui.so").c_str(), 0755);
       },
       {"invalid ELF header"}},
  };
  const fs::path program_copy = tmp_ / "program";
  fs::copy_file(kProgram, program_copy);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp_ / "install" / c.name;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    ASSERT_EQ(::link(program_copy.c_str(), (dir / "wevi-remote").c_str()), 0) << std::strerror(errno);
    c.prepare(dir);
    const auto run = start_window(dir / "wevi-remote", tmp_ / "report.json");
    EXPECT_EQ(run.status, 1);
    if (c.expected.empty()) {
      EXPECT_NE(run.err.find(kNoDisplay), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err.find(kNoDisplay), std::string::npos) << run.err;
      EXPECT_NE(run.err.find((dir / "libwevi-remote-gui.so").string()), std::string::npos) << run.err;
      for (const auto& part : c.expected) EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("rebuild"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("reinstall"), std::string::npos) << run.err;
    }
    const auto version = wevi_test::run_program({(dir / "wevi-remote").string(), "--version"}, "");
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_TRUE(version.out.starts_with("wevi ")) << version.out;
    ::chmod(dir.c_str(), 0755);
  }
}

TEST_F(WindowLibrary, NeitherTheCurrentFolderNorTheLibraryPathStandsInForTheProgramsFolder) {
  const fs::path dir = tmp_ / "install";
  fs::create_directories(dir);
  fs::copy_file(kProgram, dir / "wevi-remote");
  const fs::path here = fs::current_path();
  fs::current_path(kLibrary.parent_path());
  wevi_test::ScopedEnv env;
  env.set("LD_LIBRARY_PATH", kLibrary.parent_path().string());
  const auto run = start_window(dir / "wevi-remote", tmp_ / "report.json");
  fs::current_path(here);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find((dir / "libwevi-remote-gui.so").string() + ": No such file or directory"), std::string::npos)
      << run.err;
}

// Symbol name -> nm's type letter, of `nm [-D] --defined-only`.
std::map<std::string, char> defined_symbols(const fs::path& file, bool dynamic) {
  std::vector<std::string> argv{"nm", "--defined-only", "--format=posix", file.string()};
  if (dynamic) argv.insert(argv.begin() + 1, "-D");
  const auto run = wevi_test::run_program(argv, "");
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, char> out;
  std::istringstream in(run.out);
  for (std::string name, type, rest; in >> name >> type && std::getline(in, rest);)
    out.emplace(name.substr(0, name.find('@')), type[0]);
  return out;
}

// What both define: nothing strong (that would be the same module twice), and
// every data object (an inline or template static, a typeinfo) exported by
// the program, so that the library's references bind to the program's copy.
TEST_F(WindowLibrary, TheLibraryKeepsNoSecondCopyOfTheProgramsData) {
  const auto library = defined_symbols(kLibrary, true);
  const auto program = defined_symbols(kProgram, false);
  const auto exported = defined_symbols(kProgram, true);
  // nm read them: the library's entry and the program's exports are there.
  ASSERT_TRUE(library.contains("wevi_remote_gui_main"));
  ASSERT_GT(exported.size(), 100u);
  const std::set<char> strong{'T', 'D', 'B', 'R'}, data{'V', 'v', 'u', 'D', 'B', 'R'};
  std::size_t shared_data = 0;
  for (const auto& [name, type] : library) {
    const auto it = program.find(name);
    if (it == program.end()) continue;
    EXPECT_FALSE(strong.contains(type) && strong.contains(it->second)) << name << " is defined in both";
    if (data.contains(type) || data.contains(it->second)) {
      ++shared_data;
      EXPECT_TRUE(exported.contains(name)) << name << ": the library has its own copy";
    }
  }
  // Inline statics both sides use, e.g. the tray's exit permission set by the process entry.
  EXPECT_GT(shared_data, 0u);
  EXPECT_TRUE(
      std::ranges::any_of(exported, [](const auto& s) { return s.first.find("ALLOW_APP_EXIT") != s.first.npos; }));
}

}  // namespace
