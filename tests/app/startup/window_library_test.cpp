// The program and its window library (libwevi-remote-gui.so, embedded in
// the program): the modes without a window map neither the library nor GTK,
// WebKit and their stack, and the command line starts without OpenSSL, which
// a command that speaks TLS opens; the program needs no file beside it; a library that
// cannot be loaded ends the window's start-up saying why; the library keeps
// no second copy of what the program holds, and its bytes in the program are
// the built library's.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "app/startup/loader/gui_library.hpp"

#include "support/line_program.hpp"
#include "support/mapped_objects.hpp"
#include "support/peers.hpp"
#include "support/ports.hpp"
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

// The shared objects the program maps when started with `words`, once it exited with 0 and
// the loader's account is there (the C library is always mapped).
std::vector<std::string> objects_mapped_by(const std::vector<std::string>& words) {
  std::vector<std::string> argv{kProgram.string()};
  argv.insert(argv.end(), words.begin(), words.end());
  const auto run = wevi_test::run_mapping_objects(argv);
  const std::string mode = ::testing::PrintToString(words);
  EXPECT_EQ(run.status, 0) << mode;
  EXPECT_TRUE(std::ranges::any_of(run.objects, [](const std::string& o) { return o.find("libc.so") != o.npos; }))
      << mode;
  return run.objects;
}

TEST_F(WindowLibrary, ModesWithoutAWindowMapNoneOfItsLibraries) {
  const std::vector<std::vector<std::string>> modes = {
      {"--version"}, {"remote", "--help"}, {"zivara", "--help"}, {"mcp", "config"}, {"login", "--help"}};
  for (const auto& words : modes) {
    const std::string mode = ::testing::PrintToString(words);
    for (const auto& o : objects_mapped_by(words)) EXPECT_FALSE(window_object(o)) << mode << " maps " << o;
  }
}

// What every start maps, a plain `--version` included: the C library with its parts (the
// sanitizers' runtime names libdl, librt, libpthread and libresolv) and the C++ runtime's
// support libraries; the C++ runtime itself only in the sanitizer build, the release
// program and fmt have it linked in. Libraries that only some commands need (libssl and
// libcrypto for TLS and OpenSSL's crypto, ISA-L for an update, libcurl and what it brings
// for the cloud) are loaded by those commands, and zlib and Brotli are linked in: each
// shared library more is opened, mapped and relocated at every start.
TEST_F(WindowLibrary, TheCommandLineStartsWithTheRuntimeLibrariesOnly) {
  static const std::regex kStartLibraries(
      WEVI_PROGRAM_SHARED_CXX_RUNTIME
          ? R"(^(libstdc\+\+\.so|libm\.so|libgcc_s\.so|libc\.so|ld-linux|libdl\.so|librt\.so|libpthread\.so|libresolv\.so))"
          : R"(^(libm\.so|libgcc_s\.so|libc\.so|ld-linux))");
  for (const auto& words : std::vector<std::vector<std::string>>{{"--version"}, {"remote", "--help"}, {"help"}}) {
    const std::string mode = ::testing::PrintToString(words);
    for (const auto& o : objects_mapped_by(words)) {
      EXPECT_TRUE(std::regex_search(fs::path(o).filename().string(), kStartLibraries)) << mode << " maps " << o;
      EXPECT_EQ(o.find("libssl"), o.npos) << mode << " maps " << o;
      EXPECT_EQ(o.find("libcrypto"), o.npos) << mode << " maps " << o;
    }
  }
}

// A command that speaks TLS opens libssl and libcrypto at its first call into them, one
// copy each for the program and libcurl, whose TLS context the program sets up: the sign-in
// against a server on this machine with a certificate of its own gets as far as checking
// that certificate against the system's roots, and refuses it.
TEST_F(WindowLibrary, ACommandThatSpeaksTlsOpensItsLibrariesOnceAndChecksTheServer) {
  ASSERT_EQ(wevi_test::run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                                    "-keyout", (tmp_ / "key.pem").string(), "-out", (tmp_ / "cert.pem").string()},
                                   "")
                .status,
            0);
  const std::uint16_t port = wevi_test::free_port();
  ASSERT_NE(port, 0);
  wevi_test::Peer server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                          (tmp_ / "cert.pem").string(), "-key", (tmp_ / "key.pem").string(), "-www"});
  ASSERT_TRUE(server.wait_listening(wevi_test::Proto::Tcp, "127.0.0.1", port)) << server.describe();
  const std::vector<std::string> login{kProgram.string(), "login",       "--token",
                                       "wvenr_tls",       "--cloud-url", "https://127.0.0.1:" + std::to_string(port)};

  const auto run = wevi_test::run_program(login, "");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("SSL certificate problem: self-signed certificate"), std::string::npos) << run.err;
  EXPECT_TRUE(server.wait_output("alert unknown ca")) << server.describe();

  const auto mapped = wevi_test::run_mapping_objects(login);
  EXPECT_EQ(mapped.status, 1);
  const auto named = [&](std::string_view soname) {
    return std::ranges::count_if(mapped.objects,
                                 [&](const std::string& o) { return fs::path(o).filename().string() == soname; });
  };
  EXPECT_EQ(named("libcurl.so.4"), 1);
  EXPECT_EQ(named("libssl.so.3"), 1);
  EXPECT_EQ(named("libcrypto.so.3"), 1);
}

// The library's bytes cost a mode without a window nothing but file size: the
// MCP bridge, having answered a request, has not one page of them mapped (the
// kernel maps cached pages around each fault, up to a whole folio; the
// section's alignment keeps them out of reach), while the program's first
// page, which the loader reads, is.
TEST_F(WindowLibrary, AModeWithoutAWindowMapsNoPageOfTheLibrarysBytes) {
  const auto sections = wevi_test::run_program({"readelf", "-SW", kProgram.string()}, "");
  ASSERT_EQ(sections.status, 0) << sections.err;
  std::uint64_t offset = 0, size = 0;
  {
    std::istringstream in(sections.out);
    for (std::string line; std::getline(in, line);)
      if (const auto at = line.find(".wevi_gui_library "); at != line.npos) {
        std::istringstream fields(line.substr(at));
        std::string name, type, address;
        fields >> name >> type >> address >> std::hex >> offset >> size;
      }
  }
  ASSERT_GT(size, 1u << 20) << sections.out;

  wevi_test::LineProgram mcp({kProgram.string(), "--mcp"});
  mcp.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
           R"("capabilities":{},"clientInfo":{"name":"window-library-test","version":"1"}}})");
  const auto reply = mcp.read_line();
  // Its answer, whatever it is (a window of another test may hold the gateway's port).
  ASSERT_TRUE(reply && reply->find(R"("id":1)") != reply->npos) << reply.value_or("(none)");

  // The program's mapping from its start, by /proc/<pid>/maps.
  std::optional<std::uint64_t> base;
  {
    std::ifstream maps("/proc/" + std::to_string(mcp.pid()) + "/maps");
    const std::string program = fs::canonical(kProgram).string();
    for (std::string line; !base && std::getline(maps, line);) {
      std::istringstream fields(line);
      std::string range, perms, file_offset, device, inode, path;
      fields >> range >> perms >> file_offset >> device >> inode >> path;
      if (path == program && std::stoull(file_offset, nullptr, 16) == 0)
        base = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    }
  }
  ASSERT_TRUE(base) << "the program's mapping";
  // One 8-byte entry a page; bit 63: the page is mapped.
  const int pagemap = ::open(("/proc/" + std::to_string(mcp.pid()) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(pagemap, 0) << std::strerror(errno);
  const auto mapped = [&](std::uint64_t address) -> std::optional<bool> {
    std::uint64_t entry = 0;
    if (::pread(pagemap, &entry, sizeof entry, static_cast<off_t>(address / 4096 * sizeof entry)) != sizeof entry)
      return std::nullopt;
    return (entry >> 63) != 0;
  };
  EXPECT_EQ(mapped(*base), true);
  std::size_t pages = 0, unread = 0;
  for (std::uint64_t at = *base + offset; at < *base + offset + size; at += 4096) {
    const auto page = mapped(at);
    pages += page.value_or(false);
    unread += !page;
  }
  ::close(pagemap);
  EXPECT_EQ(unread, 0u);
  EXPECT_EQ(pages, 0u) << "of " << size / 4096;
  EXPECT_EQ(mcp.finish().status, 0);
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

// The program is one file: alone in a folder of its own, with nothing beside
// it and neither the build's folder nor the library path to find a library
// in, its window's start-up loads the library and runs, and so does the
// command line. The window on a display: program_test.cpp.
TEST_F(WindowLibrary, TheProgramAloneInAFreshFolderStartsItsWindowAndItsCommandLine) {
  const fs::path dir = tmp_ / "install";
  fs::create_directories(dir);
  wevi_test::place_program(kProgram, dir / "wevi-remote");
  wevi_test::ScopedEnv env;
  env.unset("LD_LIBRARY_PATH");
  const fs::path here = fs::current_path();
  fs::current_path(dir);
  const auto run = start_window(dir / "wevi-remote", tmp_ / "report.json");
  const auto version = wevi_test::run_program({(dir / "wevi-remote").string(), "--version"}, "");
  fs::current_path(here);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(kNoDisplay), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("cannot start"), std::string::npos) << run.err;
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_TRUE(version.out.starts_with("wevi ")) << version.out;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "only the program";
}

// What can still go wrong when the library is loaded from its bytes, each
// with the step and the cause in one line and 1 for the window's start-up.
// Called here directly, with images that never reach an entry.
TEST(WindowLibraryLoad, AFailedLoadEndsTheWindowsStartUpNamingTheStepAndTheCause) {
  // A shared object without the entry: the C++ runtime this test runs on.
  std::string other;
  {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; other.empty() && std::getline(maps, line);)
      if (const auto at = line.find('/'); at != line.npos && line.find("libgcc_s.so") != line.npos)
        other = wevi_test::file_text(line.substr(at));
  }
  ASSERT_FALSE(other.empty()) << "libgcc_s is mapped";
  struct Case {
    const char* name;
    std::string image;
    bool no_descriptors;  // no file descriptor left for the memory file
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no descriptor left",
       std::string(4096, 'x'),
       true,
       {"creating its memory file (memfd_create): Too many open files"}},
      {"not a library", std::string(4096, 'x'), false, {"/proc/self/fd/", "invalid ELF header"}},
      {"empty", "", false, {"/proc/self/fd/", "file too short"}},
      {"a library without the entry", other, false, {"/proc/self/fd/", "no entry wevi_remote_gui_main"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span image(reinterpret_cast<const std::byte*>(c.image.data()), c.image.size());
    ::testing::internal::CaptureStderr();
    struct rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (c.no_descriptors) {
      const struct rlimit none{0, files.rlim_max};
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    }
    const int status = wevi_zivara_app_lib::startup::loader::run_graphical_from_library(image, {});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(err.starts_with("wevi-remote: the window cannot start: loading its library: ")) << err;
    EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
    for (const auto& part : c.expected) EXPECT_NE(err.find(part), std::string::npos) << err;
  }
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

// One C++ runtime in the window's process: the release program links it in and exports
// all of it, and each runtime symbol the library takes (named with its version, from the
// shared runtime it was linked with) binds to the program's, since an unversioned
// definition met first stands in for every version of its name. Were one missing, the
// library would use the shared runtime's for it, a second copy with its own exception
// state and error categories. The sanitizer build keeps the shared runtime.
TEST_F(WindowLibrary, TheLibraryTakesItsCxxRuntimeFromTheProgram) {
  if (WEVI_PROGRAM_SHARED_CXX_RUNTIME) GTEST_SKIP() << "the sanitizer build runs on the shared C++ runtime";
  const auto undefined =
      wevi_test::run_program({"nm", "-D", "--undefined-only", "--format=posix", kLibrary.string()}, "");
  ASSERT_EQ(undefined.status, 0) << undefined.err;
  const auto exported = defined_symbols(kProgram, true);
  std::size_t runtime = 0;
  std::istringstream in(undefined.out);
  for (std::string name, rest; in >> name && std::getline(in, rest);) {
    const auto at = name.find('@');
    if (at == name.npos) continue;
    const std::string version = name.substr(at + 1);
    if (!version.starts_with("GLIBCXX_") && !version.starts_with("CXXABI_")) continue;
    ++runtime;
    EXPECT_TRUE(exported.contains(name.substr(0, at))) << name << " is not the program's";
  }
  // The library throws and catches, so it takes at least the runtime's exception entries.
  EXPECT_GT(runtime, 10u);
  EXPECT_TRUE(exported.contains("__cxa_throw"));
}

// The program carries the library it was built with, byte for byte, in a
// section of its own.
TEST_F(WindowLibrary, TheProgramCarriesTheBuiltLibrarysBytes) {
  const fs::path section = tmp_ / "section";
  const auto run = wevi_test::run_program(
      {"objcopy", "-O", "binary", "--only-section=.wevi_gui_library", kProgram.string(), section.string()}, "");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string library = wevi_test::file_text(kLibrary);
  std::string embedded = wevi_test::file_text(section);
  ASSERT_GT(library.size(), 1u << 20);
  // Aligned to 2 MiB: what follows the library is padding.
  ASSERT_GE(embedded.size(), library.size());
  EXPECT_LT(embedded.size() - library.size(), 2u << 20);
  EXPECT_EQ(embedded.find_first_not_of('\0', library.size()), std::string::npos);
  embedded.resize(library.size());
  EXPECT_TRUE(embedded == library) << "the program carries another library";
}

}  // namespace
