// The crash dialog's language, theme, title and page.
#include "app/startup/crash_dialog.hpp"

namespace {

namespace su = wevi_zivara_app_lib::startup;
using wevi_zivara_app_lib::UiPreferencesView;

// The titles differ, so comparing them shows which language was picked: "zh-CN", "ZH" and "zh_TW"
// below lead to this one, while "z" and "de-DE" lead to the English one.
constexpr const char* kChinese = "Wevi 远程 · 崩溃诊断与匿名上报";
constexpr const char* kEnglish = "Wevi Zivara · Crash Guard & Anonymous Report";

// An unset language is what lets a case reach the report's locale, and an unset theme gives
// "light".
UiPreferencesView prefs(std::optional<std::string> language, std::optional<std::string> theme) {
  UiPreferencesView p;
  p.language = std::move(language);
  p.theme = std::move(theme);
  return p;
}

TEST(CrashDialogLook, LanguageComesFromThePreferenceThenTheReportThenEnUs) {
  struct Case {
    UiPreferencesView prefs;
    std::optional<std::string> locale;
    std::string lang, theme, title;
  };
  // A value that is refused is replaced, not cleaned up: the theme "bad theme" becomes "light",
  // and the locale of 33 letters becomes "en-US".
  const std::vector<Case> cases = {
      {prefs("zh-CN", "dark"), std::nullopt, "zh-CN", "dark", kChinese},
      {prefs("ZH", std::nullopt), std::nullopt, "ZH", "light", kChinese},
      {prefs("z", std::nullopt), std::nullopt, "z", "light", kEnglish},
      {prefs("zh/CN", std::nullopt), "fr-FR", "en-US", "light", kEnglish},  // a rejected preference ends the search
      {prefs(std::nullopt, std::nullopt), "de-DE", "de-DE", "light", kEnglish},
      {prefs(std::nullopt, "bad theme"), std::nullopt, "en-US", "light", kEnglish},
      {prefs(std::nullopt, std::nullopt), "zh_TW", "zh_TW", "light", kChinese},
      {prefs(std::nullopt, std::nullopt), std::string(33, 'a'), "en-US", "light", kEnglish},
  };
  for (const auto& c : cases) {
    const su::CrashDialogLook look = su::crash_dialog_look(c.prefs, c.locale);
    EXPECT_EQ(look.lang, c.lang) << c.lang;
    EXPECT_EQ(look.theme, c.theme) << c.lang;
    EXPECT_EQ(look.title, c.title) << c.lang;
    // The address carries the values as resolved, not as given: "zh/CN" with no theme gives
    // "index.html?view=crash&lang=en-US&theme=light".
    EXPECT_EQ(look.page, "index.html?view=crash&lang=" + c.lang + "&theme=" + c.theme);
  }
}

}  // namespace
