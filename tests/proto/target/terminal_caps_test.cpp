// Terminal capabilities: the builder per node kind, defaults for missing keys
// only, the two members left out when absent, and the positional form.
#include "proto/target/terminal_caps.hpp"

#include "support/record_cases.hpp"

namespace wevi_proto::test {
namespace {

using K = ZivaraNodeKind;
using Shells = std::vector<std::string>;

TEST(TerminalForNodeKind, TableOverEveryKind) {
  struct Row {
    K kind;
    std::string_view backend;
    Shells shells;
    bool co_view;
    bool tcp;
    std::string_view scope;
  };
  const Shells unix_shells{"bash", "zsh", "sh"};
  const Row rows[] = {
      {K::WindowsDesktop, "windows_conpty", {"powershell", "pwsh", "cmd", "wsl"}, false, true, "routable"},
      {K::MacOsDesktop, "unix_pty", {"zsh", "bash", "sh"}, true, true, "routable"},
      {K::LinuxDesktop, "unix_pty", unix_shells, true, true, "routable"},
      {K::LinuxServer, "unix_pty", unix_shells, false, true, "routable"},
      {K::WeviVmInstance, "unix_pty", unix_shells, false, false, "disabled"},
      {K::AndroidDevice, "unix_pty", unix_shells, false, false, "disabled"},
      {K::HarmonyOsMobile, "unix_pty", unix_shells, false, false, "disabled"},
      {K::HarmonyOsDesktop, "unix_pty", unix_shells, false, false, "disabled"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(json::debug_text(r.kind));
    const auto t = TerminalTargetCapabilities::for_node_kind(r.kind, "user_home");
    EXPECT_EQ(t.pty_backend, r.backend);
    EXPECT_EQ(t.available_shells, r.shells);
    EXPECT_EQ(t.default_shell, r.shells.front());
    EXPECT_TRUE(t.supports_session_persistence);
    EXPECT_TRUE(t.supports_exec_command);
    EXPECT_TRUE(t.supports_loopback_tunnel);
    EXPECT_EQ(t.filesystem_scope, "user_home");
    EXPECT_FALSE(t.mux_available);
    EXPECT_FALSE(t.mux_version);
    EXPECT_EQ(t.supports_local_co_view, r.co_view);
    EXPECT_EQ(t.supports_tcp_tunnel, r.tcp);
    EXPECT_EQ(t.tcp_tunnel_scope, r.scope);
    EXPECT_FALSE(t.known_paths);
    expect_round_trips(t);
  }
}

TEST(TerminalForNodeKind, ScopeTextIsCopiedUnchangedAndWrittenWithElevenKeys) {
  for (std::string_view scope : {"", "  full_filesystem ", "anything"})
    EXPECT_EQ(TerminalTargetCapabilities::for_node_kind(K::LinuxDesktop, scope).filesystem_scope, scope);
  EXPECT_EQ(json::write_text(TerminalTargetCapabilities::for_node_kind(K::WindowsDesktop, "user_home")),
            R"({"pty_backend":"windows_conpty","available_shells":["powershell","pwsh","cmd","wsl"],)"
            R"("default_shell":"powershell","supports_session_persistence":true,"supports_exec_command":true,)"
            R"("supports_loopback_tunnel":true,"filesystem_scope":"user_home","mux_available":false,)"
            R"("supports_local_co_view":false,"supports_tcp_tunnel":true,"tcp_tunnel_scope":"routable"})");
  EXPECT_EQ(default_tcp_tunnel_scope(), "disabled");
}

TEST(TerminalTargetCapabilities, OptionalMembersWrittenInPlaceWhenPresent) {
  auto t = TerminalTargetCapabilities::for_node_kind(K::LinuxDesktop, "sandbox_shared");
  t.mux_available = true;
  t.mux_version = "1.4.0";
  t.known_paths = KnownUserPaths{"/home/u", "/home/u/桌面", "/home/u/Downloads", std::nullopt, "/tmp"};
  EXPECT_EQ(json::write_text(t),
            R"({"pty_backend":"unix_pty","available_shells":["bash","zsh","sh"],"default_shell":"bash",)"
            R"("supports_session_persistence":true,"supports_exec_command":true,"supports_loopback_tunnel":true,)"
            R"("filesystem_scope":"sandbox_shared","mux_available":true,"mux_version":"1.4.0",)"
            R"("supports_local_co_view":true,"supports_tcp_tunnel":true,"tcp_tunnel_scope":"routable",)"
            R"("known_paths":{"home":"/home/u","desktop":"/home/u/桌面","downloads":"/home/u/Downloads",)"
            R"("temp":"/tmp"}})");
  expect_round_trips(t);
  EXPECT_EQ(json::debug_text(t).substr(0, 60), "TerminalTargetCapabilities { pty_backend: \"unix_pty\", availa");
  EXPECT_NE(json::debug_text(t).find("mux_version: Some(\"1.4.0\"), supports_local_co_view: true"), std::string::npos);
}

const Obj kRequired = {{"pty_backend", R"("unix_pty")"},      {"available_shells", R"(["bash"])"},
                       {"default_shell", R"("bash")"},        {"supports_session_persistence", "true"},
                       {"supports_exec_command", "false"},    {"supports_loopback_tunnel", "true"},
                       {"filesystem_scope", R"("user_home")"}};

TEST(TerminalTargetCapabilities, SevenRequiredKeysReadWithDefaults) {
  auto t = read_both<TerminalTargetCapabilities>(kRequired.text());
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_FALSE(t->mux_available);
  EXPECT_FALSE(t->supports_local_co_view);
  EXPECT_FALSE(t->supports_tcp_tunnel);
  EXPECT_EQ(t->tcp_tunnel_scope, "disabled");
  EXPECT_FALSE(t->mux_version);
  EXPECT_FALSE(t->known_paths);
  EXPECT_EQ(json::write_text(*t),
            R"({"pty_backend":"unix_pty","available_shells":["bash"],"default_shell":"bash",)"
            R"("supports_session_persistence":true,"supports_exec_command":false,"supports_loopback_tunnel":true,)"
            R"("filesystem_scope":"user_home","mux_available":false,"supports_local_co_view":false,)"
            R"("supports_tcp_tunnel":false,"tcp_tunnel_scope":"disabled"})");
  EXPECT_EQ(read_both<TerminalTargetCapabilities>(kRequired.array(7)), *t);
  auto nulls =
      read_both<TerminalTargetCapabilities>(kRequired.set("mux_version", "null").set("known_paths", "null").text());
  EXPECT_EQ(nulls, *t);
}

TEST(TerminalTargetCapabilities, ReaderTable) {
  expect_outcomes<TerminalTargetCapabilities>({
      {"{}", "missing field `pty_backend`"},
      {kRequired.drop("default_shell").drop("filesystem_scope").text(), "missing field `default_shell`"},
      {kRequired.set("tcp_tunnel_scope", "null").text(), "invalid type: null, expected a string"},
      {kRequired.set("mux_available", "null").text(), "invalid type: null, expected a boolean"},
      {kRequired.set("mux_version", "null").add("mux_version", R"("1")").text(), "duplicate field `mux_version`"},
      {kRequired.set("known_paths", "null").add("known_paths", "null").text(), "duplicate field `known_paths`"},
      {kRequired.set("known_paths", R"({"home":"/h"})").text(), "missing field `desktop`"},
      {kRequired.set("available_shells", R"(["bash",1])").text(), "invalid type: integer `1`, expected a string"},
      {kRequired.set("Pty_Backend", "5").text(), "ok"},
      {kRequired.array(6), "invalid length 6, expected struct TerminalTargetCapabilities with 13 elements"},
      {R"(["unix_pty",["sh"],"sh",true,true,true,"user_home",true,"2.0",true,true,"routable",)"
       R"(["/h","/d","/dl",null,"/t"]])",
       "ok"},
      {R"(["unix_pty",["sh"],"sh",true,true,true,"user_home",true,"2.0",true,true,"routable",null,0])",
       "trailing characters"},
      {"[]", "invalid length 0, expected struct TerminalTargetCapabilities with 13 elements"},
      {"1.5", "invalid type: floating point `1.5`, expected struct TerminalTargetCapabilities"},
  });
}

}  // namespace
}  // namespace wevi_proto::test
