#include "app/context/access_list.hpp"

#include <set>

#include "app/context/shell_config.hpp"

namespace ctx = wevi_zivara_app_lib::context;

namespace {

std::size_t entries(const ctx::AccessList& list) {
  std::size_t n = 0;
  for (const auto& [name, e] : list.allowed) n += e.size();
  return n;
}

}  // namespace

TEST(AccessList, CatalogueHoldsEveryCommandOnceAndDefaultsNameItsOwnCommands) {
  std::size_t commands = 0;
  for (const auto& m : ctx::plugin_manifests()) {
    std::set<std::string_view> names(m.commands.begin(), m.commands.end());
    EXPECT_EQ(names.size(), m.commands.size()) << m.key;
    commands += m.commands.size();
    for (std::string_view p : m.default_set) {
      ASSERT_TRUE(p.starts_with("allow-")) << p;
      std::string command(p.substr(6));
      for (char& c : command)
        if (c == '-') c = '_';
      EXPECT_TRUE(names.contains(command)) << m.key << " " << p;
    }
  }
  EXPECT_EQ(commands, 165u);
}

TEST(AccessList, GrantResolvesTo103CommandsWithIsFullscreenTwice) {
  const auto& list = ctx::resolved_access_list();
  EXPECT_EQ(list.allowed.size(), 103u);
  EXPECT_EQ(entries(list), 104u);
  EXPECT_TRUE(list.denied.empty());
  ASSERT_TRUE(list.allowed.contains("plugin:window|is_fullscreen"));
  EXPECT_EQ(list.allowed.find("plugin:window|is_fullscreen")->second.size(), 2u);
  const std::vector<std::string> windows = {"crash-dialog", "host-guard-banner",   "main",       "settings",
                                            "settings-*",   "zivara-standalone-*", "zivara-vm-*"};
  for (const auto& [name, list_entries] : list.allowed)
    for (const auto& e : list_entries) {
      EXPECT_EQ(e.windows, windows) << name;
      EXPECT_EQ(e.context, ctx::PageOrigin::Local) << name;
    }
  // Per plugin: app 8, event 4, image 5, menu 22, path 8, resources 1, tray 12, webview 4, window 39.
  std::map<std::string, std::size_t> per_plugin;
  for (const auto& [name, e] : list.allowed) ++per_plugin[name.substr(7, name.find('|') - 7)];
  const std::map<std::string, std::size_t> expected = {{"app", 8},   {"event", 4},   {"image", 5},
                                                       {"menu", 22}, {"path", 8},    {"resources", 1},
                                                       {"tray", 12}, {"webview", 4}, {"window", 39}};
  EXPECT_EQ(per_plugin, expected);
}

TEST(AccessList, GlobMatching) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  const Case cases[] = {
      {"settings-*", "settings-", true},
      {"settings-*", "settings-12", true},
      {"settings-*", "settings", false},
      {"settings", "settings", true},
      {"settings", "settings-1", false},
      {"main", "Main", false},
      {"zivara-vm-*", "zivara-vm-h-t-3", true},
      {"zivara-vm-*", "zivara-vmx", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ctx::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(AccessList, DecisionByWindowLabelAndOrigin) {
  const auto& list = ctx::resolved_access_list();
  struct Case {
    std::string_view command, window;
    ctx::PageOrigin origin;
    bool allowed;
  };
  using enum ctx::PageOrigin;
  const Case cases[] = {
      {"plugin:window|set_focus", "settings-3", Local, true},
      {"plugin:window|set_focus", "Main", Local, false},
      {"plugin:window|set_focus", "main", Remote, false},
      {"plugin:window|maximize", "main", Local, false},
      {"plugin:window|internal_toggle_maximize", "main", Local, true},
      {"plugin:window|unminimize", "main", Local, true},
      {"plugin:window|is_fullscreen", "crash-dialog", Local, true},
      {"plugin:app|exit", "main", Local, false},
      {"plugin:window|create", "main", Local, false},
      {"plugin:webview|create_webview_window", "main", Local, false},
      {"plugin:event|emit", "settings", Local, true},
      {"plugin:event|emit", "settings-", Local, true},
      {"plugin:event|emit", "remote-1", Local, false},
      {"plugin:window|no_such_command", "main", Local, false},
      {"plugin:menu|popup", "zivara-standalone-h-t-p-1", Local, true},
      {"scan_lan_hosts", "main", Local, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ctx::is_command_allowed(list, c.command, c.window, "", c.origin), c.allowed)
        << c.command << " " << c.window;
}

TEST(ShellConfig, PolicyIsSixDirectivesOf652Bytes) {
  EXPECT_EQ(ctx::kContentSecurityPolicy.size(), 652u);
  std::vector<std::string> names;
  std::string_view rest = ctx::kContentSecurityPolicy;
  while (!rest.empty()) {
    const auto end = rest.find("; ");
    const std::string_view d = rest.substr(0, end);
    names.emplace_back(d.substr(0, d.find(' ')));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "img-src", "media-src", "style-src", "script-src",
                                             "connect-src"}));
  EXPECT_EQ(ctx::kAppIdentifier.size(), 17u);
  EXPECT_EQ(ctx::kPackageInfo.authors.size(), 19u);
  EXPECT_EQ(ctx::kPackageInfo.description.size(), 86u);
  EXPECT_EQ(ctx::kPackageInfo.version, (ctx::SemanticVersion{0, 1, 8}));
}
