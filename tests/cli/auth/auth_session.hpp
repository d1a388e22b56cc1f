#pragma once
// What the sign-in tests share: a private HOME and data directory, the real executable
// run with them, the test cloud, and the sessions it grants.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "zivara/cloud/client/session_file.hpp"

namespace wevi_test {

namespace fs = std::filesystem;

class AuthSession : public testing::Test {
 protected:
  AuthSession() {
    fs::create_directory(root_.path() / "home");
    env_.set("HOME", home().string());
    env_.set("WEVI_ZIVARA_DATA_DIR", data_dir().string());
    // A desktop session of an ordinary user: sign-in runs in process.
    env_.set("USER", "tester");
    env_.set("DISPLAY", ":77");
    env_.unset("WAYLAND_DISPLAY");
    env_.unset("SUDO_USER");
    env_.set("HOSTNAME", "test-box");
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env_.unset(proxy);
  }

  fs::path home() const { return root_.path() / "home"; }
  fs::path data_dir() const { return root_.path() / "data"; }

  ProgramRun run(std::vector<std::string> words, std::string_view input = "") {
    words.insert(words.begin(), program_);
    return run_program(std::move(words), input);
  }

  // One scripted reply on `path` (a script without "times" would answer every request).
  bool reply_once(const std::string& path, nlohmann::json extra) {
    if (!extra.contains("times")) extra["times"] = 1;
    return cloud_.reply(path, std::move(extra));
  }

  // A sign-in reply for `device_id` with a lease the cloud signed.
  nlohmann::json login_reply(const std::string& access = "at-1", const std::string& refresh = "rt-1") {
    auto lease = cloud_.sign_lease(std::string(64, 'a'), "user-7");
    return {{"user_id", "user-7"},    {"email", lease.value("email", "")}, {"display_name", "Tester"}, {"avatar", ""},
            {"access_token", access}, {"refresh_token", refresh},          {"lease", std::move(lease)}};
  }

  std::optional<wevi_zivara::cloud::PersistedCloudSession> stored_session() {
    return wevi_zivara::cloud::load_cloud_session(data_dir());
  }

  // The bodies of the requests logged on `path`, parsed.
  std::vector<nlohmann::json> bodies(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const auto& r : cloud_.requests_for(path)) out.push_back(nlohmann::json::parse(r.value("body", "")));
    return out;
  }

  TempDir root_;
  ScopedEnv env_;
  std::string program_ = WEVI_REMOTE_PATH;
  CloudFixture cloud_;
};

// The object keys of a JSON text in the order written.
inline std::vector<std::string> key_order(const std::string& text) {
  std::vector<std::string> keys;
  int depth = 0;
  bool in_string = false, escaped = false, is_key = false;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (is_key && depth == 1) keys.push_back(current);
        continue;
      }
      current += c;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c == '"') {
      in_string = true;
      current.clear();
      // A key follows '{' or ',' (after blanks) at this depth.
      std::size_t j = i;
      while (j > 0 && std::isspace(static_cast<unsigned char>(text[j - 1]))) --j;
      is_key = j > 0 && (text[j - 1] == '{' || text[j - 1] == ',');
    }
  }
  return keys;
}

}  // namespace wevi_test
