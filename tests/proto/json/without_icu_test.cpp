// Without ICU (the library hidden by a bind mount in a user and mount namespace of the
// test's own), found strings still show every code point beyond ASCII escaped, and the
// program says once what is missing.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "proto/json/error.hpp"
#include "proto/unicode/icu_lib.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

using wevi_proto::unicode::IcuLib;

constexpr const char* kHiddenMark = "WEVI_TEST_ICU_HIDDEN";

// Runs only as the child of the test below, where ICU cannot be loaded.
TEST(JsonWithoutIcu, HiddenChild) {
  if (!std::getenv(kHiddenMark)) GTEST_SKIP() << "runs inside JsonWithoutIcu.EscapesBeyondAscii";
  ASSERT_EQ(IcuLib::get(), nullptr);
  EXPECT_NE(std::string(IcuLib::load_error()).find("could not be loaded"), std::string::npos);
  EXPECT_EQ(wevi_proto::json::debug_quote("caf\xC3\xA9 \xE2\x80\xA8\x01"), R"("caf\u{e9} \u{2028}\u{1}")");
  EXPECT_EQ(wevi_proto::json::describe_string("\xC3\xA9\"\n"), R"(string "\u{e9}\"\n")");
}

TEST(JsonWithoutIcu, EscapesBeyondAscii) {
  const IcuLib* icu = IcuLib::get();
  ASSERT_NE(icu, nullptr) << IcuLib::load_error();
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(icu->char_type), &info), 0);
  const std::string library = std::filesystem::canonical(info.dli_fname);
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  wevi_test::ScopedEnv env;
  env.set(kHiddenMark, "1");
  const auto run = wevi_test::run_program(
      {"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
       R"(mount --bind /dev/null "$1" || exit 77; exec "$2" --gtest_filter=JsonWithoutIcu.HiddenChild)", "sh", library,
       self},
      "");
  ASSERT_TRUE(run.status.has_value());
  if (WIFEXITED(*run.status) && WEXITSTATUS(*run.status) != 0 && run.out.find("HiddenChild") == std::string::npos)
    GTEST_SKIP() << "no user and mount namespace here: " << run.err;
  EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  const std::string warning = std::string("warning: ") + IcuLib::soname() + " could not be loaded (install libicu";
  EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
}

}  // namespace
