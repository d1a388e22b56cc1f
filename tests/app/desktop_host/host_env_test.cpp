// Reading the display variables and finding programs on PATH.
#include <sys/stat.h>

#include "app/desktop_host/host_env.hpp"
#include "app/desktop_host/tool_box.hpp"

namespace {

using namespace wevi_zivara_app_lib::desktop_host::platform;

HostEnv env_of(std::vector<std::string> vars) {
  HostEnv e;
  e.variables = std::move(vars);
  return e;
}

TEST(HostEnv, NonEmptyEnvTrimsAndRefusesBlankOrInvalidValues) {
  const HostEnv e = env_of({"A=  :1 \t", "B=   ", "C=", "D=\xff:0", "E=\u3000:2\u3000", "AB=x"});
  EXPECT_EQ(non_empty_env(e, "A"), ":1");
  EXPECT_EQ(non_empty_env(e, "B"), std::nullopt);
  EXPECT_EQ(non_empty_env(e, "C"), std::nullopt);
  EXPECT_EQ(non_empty_env(e, "D"), std::nullopt);
  EXPECT_EQ(non_empty_env(e, "E"), ":2");
  EXPECT_EQ(non_empty_env(e, "Z"), std::nullopt);
  EXPECT_EQ(e.raw("AB"), "x");
}

TEST(HostEnv, WaylandSessionDetection) {
  struct Case {
    std::vector<std::string> vars;
    bool x11, wayland;
  };
  const Case cases[] = {
      {{"DISPLAY=   "}, false, false},
      {{"DISPLAY=:0"}, true, false},
      {{"XDG_SESSION_TYPE=  WayLand  "}, false, true},
      {{"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0"}, true, false},
      {{"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland"}, true, true},
      {{"WAYLAND_DISPLAY=wayland-0"}, false, true},
      {{"WAYLAND_DISPLAY=wayland-0", "DISPLAY=  "}, false, true},
      {{"WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=x11", "DISPLAY=:1"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.vars));
    const HostEnv e = env_of(c.vars);
    EXPECT_EQ(has_x11_env(e), c.x11);
    EXPECT_EQ(is_wayland_session(e), c.wayland);
  }
}

TEST(HostEnv, ProgramLookupSkipsEmptyAndRelativeEntriesAndWantsExecutableFiles) {
  wevi_test::ToolBox box;
  const auto a = box.root() / "a";
  const auto b = box.root() / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b / "tool-dir");
  wevi_test::write_file(a / "plain", "not a program");
  wevi_test::write_file(b / "tool", "#!/bin/sh\n");
  ::chmod((b / "tool").c_str(), 0755);
  wevi_test::write_file(b / "plain", "#!/bin/sh\n");
  ::chmod((b / "plain").c_str(), 0755);
  // A program in the working directory must never be found through an empty or "." entry.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(b);
  const HostEnv e = env_of({"PATH=" + a.string() + "::.:relative:" + b.string()});
  EXPECT_EQ(find_program(e, "tool"), b / "tool");
  EXPECT_EQ(find_program(e, "plain"), b / "plain");  // a's copy may not be executed
  EXPECT_FALSE(command_exists(e, "tool-dir"));
  EXPECT_FALSE(command_exists(env_of({"PATH=::.:relative"}), "tool"));
  EXPECT_FALSE(command_exists(env_of({}), "tool"));
  // Names with a slash: only that absolute path, PATH ignored; a directory is no program.
  EXPECT_TRUE(command_exists(env_of({}), (b / "tool").string()));
  EXPECT_FALSE(command_exists(e, (b / "tool-dir").string()));
  EXPECT_FALSE(command_exists(e, "./tool"));
  EXPECT_FALSE(command_exists(e, ""));
  std::filesystem::current_path(cwd);
}

}  // namespace
