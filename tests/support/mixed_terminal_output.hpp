#pragma once
// Terminal output for tests of text extraction: escape sequences (colours, titles ended
// by BEL and by ST, line drawing, line erase), multi-byte characters, a C1 control and
// tabs, at least `at_least` bytes, the same for a seed. It holds no CR (a PTY turns each
// LF into CR LF) and ends complete, with a line feed.
#include <random>
#include <string>
#include <vector>

namespace wevi_test {

inline std::string mixed_terminal_output(std::size_t at_least, unsigned seed = 4343) {
  std::mt19937 rng(seed);
  const std::vector<std::string> parts = {"\x1b[0m",
                                          "\x1b[38;5;208m",
                                          "\n",
                                          "\x1b]0;t\xc3\xa9tle\x07",
                                          "\xe4\xb8\xad\xe6\x96\x87",
                                          "\xf0\x9f\x99\x82",
                                          "caf\xc3\xa9 ",
                                          "ascii words ",
                                          "\t",
                                          "\x1b]2;x\x1b\\",
                                          "\x1b(0qqq\x1b(B",
                                          "\xc2\x9b",
                                          "\x1b[2K",
                                          "\xce\xb1\xce\xb2"};
  std::string s;
  while (s.size() < at_least) s += parts[rng() % parts.size()];
  return s + "\n";
}

}  // namespace wevi_test
