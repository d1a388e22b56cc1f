// The listing order checked against Python's str.lower (full Unicode lower
// case with the final-sigma rule) and its stable sort, over every cased
// script of the first two planes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "proto/content/file_entry.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto {
namespace {

std::string utf8(char32_t c) {
  std::string out;
  unicode::append_utf8(c, out);
  return out;
}

constexpr const char* kPeer = R"PY(
import sys
names = open(sys.argv[1], 'rb').read().decode('utf-8').split('\n')
entries = [(n[0] == 'd', n[1:], i) for i, n in enumerate(names)]
entries.sort(key=lambda e: (not e[0], e[1].lower().encode('utf-8')))
print('\n'.join(str(e[2]) for e in entries))
)PY";

std::string run_peer(const std::string& names_file) {
  const std::string script = names_file + ".py";
  std::ofstream(script) << kPeer;
  const std::string cmd = "python3 " + script + " " + names_file;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  if (!p) return out;
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  std::remove(script.c_str());
  return out;
}

TEST(FileOrderPeer, MatchesPythonLowerCaseSort) {
  if (std::system("python3 -c 'pass' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
  // Each code point alone and between a capital and a final capital sigma;
  // every seventh name is a directory. Code points without a case of their
  // own still test that they pass unchanged.
  std::vector<ZivaraFileEntry> entries;
  for (char32_t c = 0x20; c < 0x20000; ++c) {
    if ((c >= 0xD800 && c < 0xE000) || c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0x7F) continue;
    for (std::string name : {utf8(c), "A" + utf8(c) + "\xce\xa3"}) {
      const bool is_dir = entries.size() % 7 == 0;
      entries.push_back({name, std::to_string(entries.size()), is_dir, 0, 0});
    }
  }
  char tmpl[] = "/tmp/wevi-file-order-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream f(tmpl, std::ios::binary);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) f << '\n';
      f << (entries[i].is_dir ? 'd' : 'f') << entries[i].name;
    }
  }
  const std::string peer = run_peer(tmpl);
  std::remove(tmpl);

  sort_file_entries(entries);
  std::string ours;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) ours += '\n';
    ours += entries[i].path;
  }
  ours += '\n';
  ASSERT_EQ(peer.size(), ours.size());
  // Report the first difference rather than two huge texts.
  std::size_t at = 0;
  while (at < ours.size() && ours[at] == peer[at]) ++at;
  EXPECT_EQ(at, ours.size()) << "first difference near: " << ours.substr(at > 40 ? at - 40 : 0, 80);
}

}  // namespace
}  // namespace wevi_proto
