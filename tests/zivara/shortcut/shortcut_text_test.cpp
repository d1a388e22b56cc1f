// The texts of an application shortcut: the name rules, the Exec argument's
// quoting (read back by the Desktop Entry rules), the launcher's lines and
// the web clip page.
#include <string>
#include <vector>

#include "zivara/shortcut/shortcut_text.hpp"

namespace {

namespace sc = wevi_zivara::shortcut;
using wevi_proto::url::ZivaraShortcutRequest;

struct TextCase {
  std::string in, want;
};

TEST(ShortcutNames, HtmlEscape) {
  const std::vector<TextCase> cases = {
      {"a<b & c>d", "a&lt;b &amp; c&gt;d"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"&lt;", "&amp;lt;"},
      {"it's", "it's"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::html_escape(c.in), c.want) << c.in;
}

TEST(ShortcutNames, IdSlug) {
  const std::string hundred(100, 'q');
  const std::vector<TextCase> cases = {
      {"Host A-Desktop-com.Example.Game", "host-a-desktop-com-example-game"},
      {"---", "app"},
      {"", "app"},
      {hundred, std::string(80, 'q')},
      // Each non-ASCII letter is one "-", whatever its byte length.
      {"a\xC3\xA9\xE4\xB8\xAD"
       "b",
       "a--b"},
      // The cut is not trimmed again.
      {std::string(79, 'x') + "-y", std::string(79, 'x') + "-"},
      {"--Mixed 123--", "mixed-123"},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::sanitize_id_slug(c.in), c.want) << c.in;
}

TEST(ShortcutNames, Filename) {
  const std::vector<TextCase> cases = {
      {"  My: App?  ", "My- App-"},
      {"...", "Wevi Zivara App"},
      {"a\tb", "a b"},
      {"x|y", "x-y"},
      {std::string("n\0l", 3), "n-l"},
      {"\"*/<>\\", "------"},
      {"..Game..", "Game"},
      // U+0085 (a C1 control) becomes a blank, then trimmed away at the end.
      {"Game\xC2\x85", "Game"},
      {"\xE6\xB8\xB8\xE6\x88\x8F", "\xE6\xB8\xB8\xE6\x88\x8F"},
      {"", "Wevi Zivara App"},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::sanitize_filename(c.in), c.want) << c.in;
}

// The argument as a desktop reads it back: the key-file string escapes undone,
// then the double quotes and their backslash escapes, then "%%".
std::string read_exec_argument(std::string_view value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      unescaped.push_back(value[i]);
      continue;
    }
    const char n = value[++i];
    unescaped.push_back(n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
  }
  EXPECT_TRUE(unescaped.size() >= 2 && unescaped.front() == '"' && unescaped.back() == '"') << unescaped;
  std::string arg;
  for (std::size_t i = 1; i + 1 < unescaped.size(); ++i) {
    char c = unescaped[i];
    if (c == '\\') {
      c = unescaped[++i];
      EXPECT_NE(std::string_view("\"`$\\").find(c), std::string_view::npos) << "only these are escaped";
    } else {
      EXPECT_EQ(std::string_view("\"`$\\").find(c), std::string_view::npos) << "unescaped " << c;
    }
    if (c == '%') {
      EXPECT_EQ(unescaped[i + 1], '%') << "a lone % would be a field code";
      ++i;
    }
    arg.push_back(c);
  }
  return arg;
}

TEST(ShortcutNames, ExecArgumentReadsBackAsGiven) {
  const std::vector<TextCase> cases = {
      {"weviremote://launch?host=h&target=t&pkg=com.x&standalone=1",
       "\"weviremote://launch?host=h&target=t&pkg=com.x&standalone=1\""},
      {"a%20b", "\"a%%20b\""},
      {"q\"u", "\"q\\\\\"u\""},
      {"back\\slash", "\"back\\\\\\\\slash\""},
      {"$HOME`id`", "\"\\\\$HOME\\\\`id\\\\`\""},
  };
  for (const auto& c : cases) {
    const std::string written = sc::desktop_exec_argument(c.in);
    EXPECT_EQ(written, c.want) << c.in;
    EXPECT_EQ(read_exec_argument(written), c.in);
  }
}

ZivaraShortcutRequest request() {
  ZivaraShortcutRequest r;
  r.app_name = "Game";
  r.launch_uri.host = "Host A";
  r.launch_uri.target = "Desktop";
  r.launch_uri.package_name = "com.Example.Game";
  r.launch_uri.standalone = true;
  r.destination = "applications";
  return r;
}

TEST(ShortcutNames, SlugAndLauncherName) {
  auto r = request();
  EXPECT_EQ(sc::shortcut_slug(r), "host-a-desktop-com-example-game");
  const std::vector<std::pair<std::optional<std::string>, std::string>> labels = {
      {std::nullopt, "Game"},
      {"  ", "Game"},
      {"Living Room PC", "Game (Living Room PC)"},
      {" Den: 2 ", "Game (Den- 2)"},
  };
  for (const auto& [label, want] : labels) {
    r.host_label = label;
    EXPECT_EQ(sc::launcher_name(r), want) << label.value_or("<none>");
  }
}

TEST(ShortcutLauncher, TenLines) {
  EXPECT_EQ(sc::launcher_text("Game (PC)", "weviremote://launch?host=a%20b", "wevi-remote", "a-b"),
            "[Desktop Entry]\n"
            "Version=1.0\n"
            "Type=Application\n"
            "Name=Game (PC)\n"
            "Comment=Launch remote Android app via Wevi Zivara\n"
            "Exec=xdg-open \"weviremote://launch?host=a%%20b\"\n"
            "Icon=wevi-remote\n"
            "Terminal=false\n"
            "Categories=Game;Utility;\n"
            "StartupWMClass=wevi-remote-a-b\n");
}

std::vector<std::string> lines_of(const std::string& page) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at; (at = page.find('\n', start)) != std::string::npos; start = at + 1)
    out.push_back(page.substr(start, at - start));
  out.push_back(page.substr(start));
  return out;
}

TEST(ShortcutWebClip, PageLines) {
  auto r = request();
  r.icon_data_url = "data:image/png;base64,iVBORw0KGgo=";
  const std::string page = sc::build_ios_webclip_html(r);
  EXPECT_NE(page.back(), '\n') << "no line feed after the last line";
  const auto lines = lines_of(page);
  ASSERT_EQ(lines.size(), 19u) << page;
  EXPECT_EQ(lines[0], "<!doctype html>");
  EXPECT_EQ(lines[7], "  <meta name=\"apple-mobile-web-app-title\" content=\"Game\" />");
  EXPECT_EQ(lines[8], "  <link rel=\"apple-touch-icon\" href=\"data:image/png;base64,iVBORw0KGgo=\" />");
  EXPECT_EQ(lines[9], "  <title>Game</title>");
  EXPECT_EQ(lines[14], "    <p>Opening <strong>Game</strong> in Wevi Zivara\xE2\x80\xA6</p>");
  EXPECT_EQ(lines[16], "  <script>window.location.replace(\"" + r.launch_uri.to_scheme_url() + "\");</script>");
  EXPECT_EQ(lines[18], "</html>");
}

TEST(ShortcutWebClip, EscapesTheNameAndRefusesUnsafeIcons) {
  auto r = request();
  r.app_name = "<script>x</script>";
  const std::string escaped = "&lt;script&gt;x&lt;/script&gt;";
  const std::vector<std::optional<std::string>> refused = {std::nullopt, "data:image/png;base64,AAAA\"onload=\"x",
                                                           "data:image/png;base64,<b>", "https://x/icon.png",
                                                           "data:text/html;base64,AAAA"};
  for (const auto& icon : refused) {
    r.icon_data_url = icon;
    const auto lines = lines_of(sc::build_ios_webclip_html(r));
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_EQ(lines[8], "  ") << icon.value_or("<none>");
    EXPECT_EQ(lines[7], "  <meta name=\"apple-mobile-web-app-title\" content=\"" + escaped + "\" />");
    EXPECT_EQ(lines[9], "  <title>" + escaped + "</title>");
    EXPECT_NE(lines[14].find("<strong>" + escaped + "</strong>"), std::string::npos);
  }
}

}  // namespace
