// as_user <uid> <gid> <program> [arguments...]
// Drops every group and takes <uid> and <gid> as real, effective and saved ids (so
// there is no way back), then runs <program> looked up on PATH. Needs root; every
// failure is said on standard error with status 126, before anything is run.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

bool parse_id(const char* text, unsigned& out) {
  const std::string_view s(text);
  return !s.empty() && std::from_chars(s.data(), s.data() + s.size(), out).ptr == s.data() + s.size();
}

int fail(const char* what) {
  std::fprintf(stderr, "as_user: %s: %s\n", what, std::strerror(errno));
  return 126;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned uid = 0, gid = 0;
  if (argc < 4 || !parse_id(argv[1], uid) || !parse_id(argv[2], gid)) {
    std::fprintf(stderr, "usage: as_user <uid> <gid> <program> [arguments...]\n");
    return 2;
  }
  if (::setgroups(0, nullptr) != 0) return fail("setgroups (run the test as root)");
  if (::setresgid(gid, gid, gid) != 0) return fail("setresgid");
  if (::setresuid(uid, uid, uid) != 0) return fail("setresuid");
  if (::geteuid() != uid || ::getegid() != gid) return fail("the ids did not change");
  ::execvp(argv[3], argv + 3);
  return fail(argv[3]);
}
