// How the command line names this computer: host name sources, the comparison code, and a
// sign-out run without a home directory.
#include <gtest/gtest.h>

#include <map>

#include "auth_session.hpp"
#include "cli/auth/device.hpp"

namespace {

namespace fs = std::filesystem;
using wevi_cli::auth::compute_cli_sas_code_6;
using wevi_cli::auth::detect_cli_hostname;
using wevi_cli::auth::HostNameSources;

HostNameSources sources(std::map<std::string, std::string> vars, fs::path file, std::string program) {
  HostNameSources s;
  s.env = [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  s.hostname_file = std::move(file);
  s.hostname_program = std::move(program);
  return s;
}

TEST(CliHostName, FirstUsableSourceWins) {
  wevi_test::TempDir dir;
  wevi_test::write_file(dir / "hostname", "  from-file\n");
  wevi_test::write_file(dir / "blank", " \n\t\n");
  wevi_test::write_file(dir / "bad", "\xff\xfe");
  // A program that prints its own name, to stand for `hostname`.
  wevi_test::write_file(dir / "prog", "#!/bin/sh\necho '  from-program  '\necho noise >&2\n");
  fs::permissions(dir / "prog", fs::perms(0755));
  std::string hundred(100, 'h');
  std::string wide;
  for (int i = 0; i < 65; ++i) wide += "\xC3\xA9";  // é
  const struct {
    std::map<std::string, std::string> vars;
    std::string file, program, expected;
  } cases[] = {
      {{{"HOSTNAME", "  build-01  "}, {"COMPUTERNAME", "pc"}}, "hostname", "prog", "build-01"},
      {{{"HOSTNAME", "   "}, {"COMPUTERNAME", "pc"}}, "hostname", "prog", "pc"},
      {{{"HOSTNAME", "\xff"}}, "hostname", "prog", "from-file"},
      {{}, "blank", "prog", "from-program"},
      {{}, "bad", "prog", "from-program"},
      {{}, "missing", "prog", "from-program"},
      {{}, "missing", "no-such-program-here", "wevi-cli-host"},
      {{{"HOSTNAME", hundred}}, "missing", "", std::string(64, 'h')},
      {{{"HOSTNAME", wide}}, "missing", "", wide.substr(0, 128)},
  };
  for (const auto& c : cases) {
    const std::string program = c.program == "prog" ? dir.file("prog") : c.program;
    EXPECT_EQ(detect_cli_hostname(sources(c.vars, dir / c.file, program)), c.expected) << c.expected;
  }
}

// SHA-256 of the label, the texts and ":" as coreutils computes it, reduced as the code is.
std::string expected_code(const std::string& first, const std::string& second) {
  wevi_test::TempDir dir;
  wevi_test::write_file(dir / "in", "wevi-qr-sas:" + first + ":" + second);
  const auto hex = wevi_test::sha256sum_hex(dir.file("in"));
  const auto value = std::stoul(hex.substr(0, 8), nullptr, 16);
  char code[8];
  std::snprintf(code, sizeof code, "%06lu", value % 1000000);
  return code;
}

TEST(CliSasCode, SixDigitsOfTheLabelledDigest) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {std::string(64, 'a'), "qr-1"}, {"qr-1", std::string(64, 'a')}, {"\xE6\xA1\x8C", ":"}};
  for (const auto& [a, b] : cases) {
    const auto code = compute_cli_sas_code_6(a, b);
    EXPECT_EQ(code.size(), 6u);
    EXPECT_EQ(code, expected_code(a, b)) << a << "|" << b;
    EXPECT_EQ(code, compute_cli_sas_code_6(a, b));
  }
  EXPECT_NE(compute_cli_sas_code_6("a", "b"), compute_cli_sas_code_6("b", "a"));
}

// Sign-out with no HOME looks at no folder under the working directory.
class NoHome : public wevi_test::AuthSession {};

TEST_F(NoHome, SignOutLeavesTheWorkingDirectoryAlone) {
  const auto cwd = root_.path() / "cwd";
  fs::create_directories(cwd / ".config" / "wevi-remote-agent");
  wevi_test::write_file(cwd / ".config" / "wevi-remote-agent" / "cloud_session.json", "{}");
  const auto r = wevi_test::run_program(
      {"sh", "-c", "cd \"$1\" && exec env -u HOME \"$2\" logout", "sh", cwd.string(), WEVI_REMOTE_PATH}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Signed out local Wevi CLI session.\n");
  EXPECT_TRUE(fs::exists(cwd / ".config" / "wevi-remote-agent" / "cloud_session.json"));
}

TEST_F(NoHome, HomeAgentSessionIsClearedUnlessControllerOnly) {
  const auto agent = home() / ".config" / "wevi-remote-agent";
  fs::create_directories(agent);
  for (const bool controller_only : {true, false}) {
    wevi_test::write_file(agent / "cloud_session.json", "{}");
    std::vector<std::string> words{"logout"};
    if (controller_only) words.push_back("--controller-only");
    EXPECT_EQ(run(words).status, 0);
    EXPECT_EQ(fs::exists(agent / "cloud_session.json"), controller_only);
  }
}

}  // namespace
