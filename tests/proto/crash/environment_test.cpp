// The machine summary of every report: the locale from LANG, the memory
// size from /proc/meminfo, the fixed platform words.
#include <optional>
#include <string>

#include "proto/crash/environment.hpp"

namespace wevi_proto::crash {
namespace {

// The cases feed literal text to environment_preview_from and memory_gb_from_meminfo, so locale
// and memory parsing are checked without depending on the machine, and one last call reads the
// real system. The first two tests walk tables of input and expected value, with nullopt meaning
// that nothing usable was found.
TEST(Environment, LocaleFromLang) {
  struct Row {
    std::optional<std::string> lang;
    std::optional<std::string> locale;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"C", "C"},
      {"en_US.UTF-8", "en_US"},
      {"de_DE", "de_DE"},
      {" fr_FR.UTF-8", " fr_FR"},
      {"zh_CN.GB18030.x", "zh_CN"},
      {std::string("\xff.UTF-8"), std::nullopt},
  };
  for (const auto& row : rows) {
    const auto env = environment_preview_from(row.lang, std::nullopt);
    EXPECT_EQ(env.locale, row.locale) << row.lang.value_or("<unset>");
  }
}

TEST(Environment, MemoryFromMeminfo) {
  struct Row {
    std::string meminfo;
    std::optional<std::uint32_t> gib;
  };
  // Sizes are rounded to the nearest GiB, halves up: 16384000 / 1048576 = 15.6 gives 16, and
  // 524288 kB is exactly half and gives 1. The first MemTotal line counts, and a result beyond 32
  // bits is held at 4294967295 instead of wrapping.
  const Row rows[] = {
      {"MemTotal:       16384000 kB\nMemFree: 1 kB\n", 16},
      {"MemTotal: 524287 kB\n", 0},
      {"MemTotal: 524288 kB\n", 1},
      {"MemFree: 5 kB\r\nMemTotal:\t+1048576 kB\r\n", 1},
      {"MemTotal: 32000000 kB\nMemTotal: 1 kB\n", 31},
      {"MemFree: 5 kB\n", std::nullopt},
      {"MemTotal: lots kB\n", std::nullopt},
      {"MemTotal:\n", std::nullopt},
      {"MemTotal: 18446744073709551615 kB\n", 4294967295u},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(memory_gb_from_meminfo(row.meminfo), row.gib) << row.meminfo;
}

TEST(Environment, FixedWordsAndNoBrandOrRenderer) {
  const auto env = environment_preview_from("en_US.UTF-8", "MemTotal: 8000000 kB\n");
  // 8000000 kB is 7.63 GiB, hence 8.
  EXPECT_EQ(env, (CrashEnvironmentMetadata{"linux", "linux", "x86_64", std::nullopt, 8, std::nullopt, "en_US"}));
  // This machine's own summary always has a memory size.
  EXPECT_TRUE(collect_local_environment_preview().memory_gb.has_value());
}

}  // namespace
}  // namespace wevi_proto::crash
