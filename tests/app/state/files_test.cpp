// The account, preference and device-name files: their exact text, the reading rules
// (a repeated key or a wrong type makes the file count as absent), the token and name
// rules, and a writer killed half-way leaving the old or the new file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "app/state/account.hpp"
#include "app/state/device_name.hpp"
#include "app/state/ui_preferences.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "zivara/cloud/client/relay_preference.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wevi_zivara_app_lib;
using wevi_test::file_text;
using wevi_test::write_file;

TEST(AccountFile, SignedOutDefaultIsWrittenWithAllElevenKeys) {
  wevi_test::TempDir dir;
  save_account(dir.path(), AccountSessionView{});
  EXPECT_EQ(file_text(dir.path() / "account.json"),
            "{\n  \"signed_in\": false,\n  \"email\": null,\n  \"display_name\": null,\n  \"avatar\": null,\n"
            "  \"cloud_url\": null,\n  \"device_id\": \"\",\n  \"lease\": null,\n  \"cloud_online\": false,\n"
            "  \"cloud_error\": null,\n  \"trust_mode\": \"trusted\",\n  \"temp_idle_timeout_mins\": 30\n}");
}

TEST(AccountFile, TokensAreNeverWrittenAndReadBackAbsent) {
  wevi_test::TempDir dir;
  AccountSessionView a;
  a.signed_in = true;
  a.email = "ada@example.com";
  a.device_id = "wcremote-0123456789ab";
  a.access_token = "secret-access-token";
  a.refresh_token = "secret-refresh-token";
  a.cloud_error = "offline";
  a.trust_mode = "trusted";
  save_account(dir.path(), a);
  const std::string text = file_text(dir.path() / "account.json");
  EXPECT_EQ(text.find("secret-"), std::string::npos) << text;
  EXPECT_EQ(account_json_text(a),
            "{\"signed_in\":true,\"email\":\"ada@example.com\",\"display_name\":null,\"avatar\":null,"
            "\"cloud_url\":null,\"device_id\":\"wcremote-0123456789ab\",\"lease\":null,\"cloud_online\":false,"
            "\"cloud_error\":\"offline\",\"trust_mode\":\"trusted\",\"temp_idle_timeout_mins\":30}");
  auto back = load_account_file(dir.path());
  ASSERT_TRUE(back);
  AccountSessionView expected = a;
  expected.access_token.reset();
  expected.refresh_token.reset();
  EXPECT_EQ(*back, expected);
}

TEST(AccountFile, ReadingRules) {
  AccountSessionView temp;
  temp.trust_mode = "temporary";
  temp.temp_idle_timeout_mins = 5;
  const std::vector<std::pair<std::string, std::optional<AccountSessionView>>> cases = {
      {"{}", AccountSessionView{}},
      {R"({"signed_in":false,"extra":{"a":[1,2]}})", AccountSessionView{}},
      {R"({"trust_mode":"temporary","temp_idle_timeout_mins":5})", temp},
      {R"({"email":null,"lease":null})", AccountSessionView{}},
      {R"({"signed_in":true,"signed_in":true})", std::nullopt},
      {R"({"temp_idle_timeout_mins":-1})", std::nullopt},
      {R"({"signed_in":"yes"})", std::nullopt},
      {R"({"signed_in":null})", std::nullopt},
      {R"({"signed_in":false)", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_account_text(text), expected) << text;
}

TEST(UiPreferencesFile, TokenRule) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  zh-CN \t", "zh-CN"},
      {"dark_mode", "dark_mode"},
      {std::string(32, 'a'), std::string(32, 'a')},
      {std::string(33, 'a'), std::nullopt},
      {"zh CN", std::nullopt},
      {"en.US", std::nullopt},
      {"fran\xc3\xa7"
       "ais",
       std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sanitize_pref_token(text), expected) << text;
}

TEST(UiPreferencesFile, PreferredNodeIdRule) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  node-eu-1 \t", "node-eu-1"},
      {"节点 1", "节点 1"},
      {std::string(128, 'n'), std::string(128, 'n')},
      {std::string(129, 'n'), std::nullopt},
      {"node\n1", std::nullopt},
      {std::string("node\x7f", 5), std::nullopt},
      // Blank: the preference is forgotten.
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sanitize_preferred_node_id(text), expected) << text;
}

TEST(UiPreferencesFile, LoadingRules) {
  const auto prefs = [](std::optional<std::string> l, std::optional<std::string> t, bool relay) {
    return UiPreferencesView{std::move(l), std::move(t), relay, std::nullopt, std::nullopt};
  };
  const std::vector<std::pair<std::string, UiPreferencesView>> cases = {
      {R"({"prefer_official_relay_only": true})", prefs(std::nullopt, std::nullopt, true)},
      {R"({"language": "en"})", prefs("en", std::nullopt, false)},
      {R"({"language": "en", "theme": "dark", "x": 1})", prefs("en", "dark", false)},
      // Stored values are taken as they stand; the token rule is for saving.
      {R"({"language": "not a token"})", prefs("not a token", std::nullopt, false)},
      {R"({"language": "en", "language": "de"})", prefs(std::nullopt, std::nullopt, false)},
      {R"({"preferred_official_node_id": 7})", prefs(std::nullopt, std::nullopt, false)},
      {R"({"preferred_official_node_id": "n-1"})",
       UiPreferencesView{std::nullopt, std::nullopt, false, "n-1", std::nullopt}},
      {R"({"prefer_official_relay_only": 1})", prefs(std::nullopt, std::nullopt, false)},
      {R"({"language": "en")", prefs(std::nullopt, std::nullopt, false)},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_ui_preferences_text(text), expected) << text;
}

// The language the windows speak: the preference when it names one, else the locale.
TEST(UiPreferencesFile, TheWindowsLanguage) {
  const struct {
    std::optional<std::string> preference;
    std::optional<std::string> lc_all, lang;
    bool chinese;
  } cases[] = {
      {"zh-CN", std::nullopt, "en_US.UTF-8", true},
      {" ZH_hans ", std::nullopt, std::nullopt, true},
      {"en-US", "zh_CN.UTF-8", "zh_CN.UTF-8", false},
      {"fr", std::nullopt, "zh_CN.UTF-8", true},  // a language the windows lack: the locale decides
      {std::nullopt, "zh_TW.UTF-8", "en_US.UTF-8", true},
      {std::nullopt, std::nullopt, "C.UTF-8", false},
      {std::nullopt, std::nullopt, std::nullopt, false},
      {"zhx", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    wevi_test::ScopedEnv env;
    env.unset("LC_MESSAGES");
    c.lc_all ? env.set("LC_ALL", *c.lc_all) : env.unset("LC_ALL");
    c.lang ? env.set("LANG", *c.lang) : env.unset("LANG");
    UiPreferencesView prefs;
    prefs.language = c.preference;
    EXPECT_EQ(wevi_zivara_app_lib::ui_speaks_chinese(prefs), c.chinese) << c.preference.value_or("(none)");
  }
}

TEST(UiPreferencesFile, SavingMergesOverTheStoredValues) {
  wevi_test::TempDir dir;
  const fs::path file = dir.path() / "ui_preferences.json";
  // Nothing given, no file: the defaults are written.
  EXPECT_EQ(save_ui_preferences(dir.path(), std::nullopt, std::nullopt, std::nullopt), UiPreferencesView{});
  EXPECT_EQ(file_text(file), "{\n  \"prefer_official_relay_only\": false\n}");

  auto p = save_ui_preferences(dir.path(), "  zh-CN ", "dark", true);
  EXPECT_EQ(p, (UiPreferencesView{"zh-CN", "dark", true, std::nullopt, std::nullopt}));
  EXPECT_TRUE(wevi_zivara::cloud::prefer_official_relay_only().load());
  EXPECT_EQ(file_text(file),
            "{\n  \"language\": \"zh-CN\",\n  \"theme\": \"dark\",\n  \"prefer_official_relay_only\": true\n}");
  EXPECT_EQ(ui_preferences_json_text(p), R"({"language":"zh-CN","theme":"dark","prefer_official_relay_only":true})");

  // Refused tokens and absent values keep what is stored; an unknown key is dropped.
  write_file(file, R"({"language":"zh-CN","theme":"dark","prefer_official_relay_only":true,"extra":1})");
  p = save_ui_preferences(dir.path(), std::string(33, 'x'), "a.b", std::nullopt);
  EXPECT_EQ(p, (UiPreferencesView{"zh-CN", "dark", true, std::nullopt, std::nullopt}));
  EXPECT_EQ(file_text(file).find("extra"), std::string::npos);

  p = save_ui_preferences(dir.path(), std::nullopt, std::nullopt, false);
  EXPECT_FALSE(p.prefer_official_relay_only);
  EXPECT_FALSE(wevi_zivara::cloud::prefer_official_relay_only().load());
  EXPECT_EQ(load_ui_preferences(dir.path()), p);
}

TEST(UiPreferencesFile, ThePreferredNodeIsKeptChangedAndForgotten) {
  wevi_test::TempDir dir;
  const fs::path file = dir.path() / "ui_preferences.json";
  auto p = save_ui_preferences(dir.path(), "en", std::nullopt, true, " node-eu-1 ");
  EXPECT_EQ(p.preferred_official_node_id, "node-eu-1");
  EXPECT_EQ(file_text(file),
            "{\n  \"language\": \"en\",\n  \"prefer_official_relay_only\": true,\n"
            "  \"preferred_official_node_id\": \"node-eu-1\"\n}");
  EXPECT_EQ(ui_preferences_json_text(p),
            R"({"language":"en","prefer_official_relay_only":true,"preferred_official_node_id":"node-eu-1"})");
  EXPECT_EQ(load_ui_preferences(dir.path()), p);
  // Other changes keep it; a refused id keeps it too.
  p = save_ui_preferences(dir.path(), "de", std::nullopt, std::nullopt);
  EXPECT_EQ(p.preferred_official_node_id, "node-eu-1");
  p = save_ui_preferences(dir.path(), std::nullopt, std::nullopt, std::nullopt, "bad\nid");
  EXPECT_EQ(p.preferred_official_node_id, "node-eu-1");
  p = save_ui_preferences(dir.path(), std::nullopt, std::nullopt, std::nullopt, "node-us-2");
  EXPECT_EQ(load_ui_preferences(dir.path()).preferred_official_node_id, "node-us-2");
  // Blank forgets it: the key leaves the file.
  p = save_ui_preferences(dir.path(), std::nullopt, std::nullopt, std::nullopt, " ");
  EXPECT_EQ(p.preferred_official_node_id, std::nullopt);
  EXPECT_EQ(file_text(file).find("preferred_official_node_id"), std::string::npos);
  wevi_zivara::cloud::prefer_official_relay_only().store(false);  // as the other tests expect it
}

struct NameSources {
  wevi_test::TempDir dir;
  std::map<std::string, std::string> env;
  DeviceNameSources sources(std::optional<std::string> hostname_file) {
    if (hostname_file) write_file(dir.path() / "hostname", *hostname_file);
    DeviceNameSources s;
    s.hostname_file = dir.path() / "hostname";
    s.getenv = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    return s;
  }
};

TEST(DeviceName, DetectionFromHostNameFileThenEnvironment) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> hostname_env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"lab-pc\n", "ignored", "lab-pc (Linux)"},
      {"(box)\n", std::nullopt, "(box) (Linux)"},
      {" \n\t", "  desk  ", "desk (Linux)"},
      {std::nullopt, "desk (office)", "desk (office)"},
      {std::nullopt, "   ", "Wevi Zivara (Linux)"},
      {std::nullopt, "bad\xff", "Wevi Zivara (Linux)"},
      {std::nullopt, std::nullopt, "Wevi Zivara (Linux)"},
  };
  for (const auto& c : cases) {
    NameSources n;
    if (c.hostname_env) n.env["HOSTNAME"] = *c.hostname_env;
    EXPECT_EQ(detect_system_device_name(n.sources(c.file)), c.expected) << c.expected;
  }
}

TEST(DeviceName, PersistAndResolveKeepTheNameRule) {
  NameSources n;
  const auto src = n.sources("lab-pc\n");
  wevi_test::TempDir dir;
  const fs::path file = dir.path() / "device-name.txt";
  std::string han;
  for (int i = 0; i < 48; ++i) han += "\xe6\xa1\x8c";  // 48 characters, 144 bytes

  const std::string sixty = std::string(47, 'a') + " " + std::string(12, 'b');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Studio  ", "Studio"},
      {sixty, std::string(47, 'a')},  // cut at 48, the blank at the cut removed
      {han, han},
  };
  for (const auto& [given, kept] : cases) {
    EXPECT_EQ(persist_local_device_name(dir.path(), given, src), kept);
    EXPECT_EQ(file_text(file), kept);
    EXPECT_EQ(resolve_local_device_name(dir.path(), src), kept);
  }
  // White space only removes the file.
  EXPECT_EQ(persist_local_device_name(dir.path(), " \t ", src), "lab-pc (Linux)");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(resolve_local_device_name(dir.path(), src), "lab-pc (Linux)");
  // A long stored name is read cut, the file left as it is.
  write_file(file, std::string(60, 'z'));
  EXPECT_EQ(resolve_local_device_name(dir.path(), src), std::string(48, 'z'));
  EXPECT_EQ(file_text(file).size(), 60u);
  write_file(file, "bad\xff");
  EXPECT_EQ(resolve_local_device_name(dir.path(), src), "lab-pc (Linux)");
  EXPECT_EQ(default_trust_mode_str(), "trusted");
}

// A child writes one of two contents over and over until it is killed; the file must
// then hold exactly one of them.
TEST(StateFiles, WriterKilledHalfWayLeavesTheOldOrTheNewFile) {
  AccountSessionView big;
  big.display_name = std::string(200'000, 'n');
  big.email = "new@example.com";
  const std::string old_name = "old name";
  const std::string new_name(48, 'N');
  struct Writer {
    std::string file;
    std::function<void(const fs::path&, int)> write;
    std::function<bool(const std::string&)> old_or_new;
  };
  const std::vector<Writer> writers = {
      {"account.json", [&](const fs::path& d, int i) { save_account(d, i % 2 ? big : AccountSessionView{}); },
       [&](const std::string& t) {
         auto a = parse_account_text(t);
         return a && (*a == AccountSessionView{} || a->email == big.email);
       }},
      {"ui_preferences.json",
       [](const fs::path& d, int i) { save_ui_preferences(d, i % 2 ? "en" : "de", std::nullopt, i % 2 == 0); },
       [](const std::string& t) {
         const auto p = parse_ui_preferences_text(t);
         return p == UiPreferencesView{"en", std::nullopt, false, std::nullopt, std::nullopt} ||
                p == UiPreferencesView{"de", std::nullopt, true, std::nullopt, std::nullopt};
       }},
      {"device-name.txt", [&](const fs::path& d, int i) { persist_local_device_name(d, i % 2 ? new_name : old_name); },
       [&](const std::string& t) { return t == old_name || t == new_name; }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.file);
    for (int round = 0; round < 5; ++round) {
      wevi_test::TempDir dir;
      w.write(dir.path(), 0);
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(ready[0]);
        for (int i = 1;; ++i) {
          w.write(dir.path(), i);
          if (i == 1) (void)!::write(ready[1], "r", 1);
        }
      }
      ::close(ready[1]);
      char c = 0;
      ASSERT_EQ(::read(ready[0], &c, 1), 1);
      ::close(ready[0]);
      ::usleep(static_cast<useconds_t>(1000 * round));
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      const std::string text = file_text(dir.path() / w.file);
      EXPECT_TRUE(w.old_or_new(text)) << text.substr(0, 200);
    }
  }
}

}  // namespace
