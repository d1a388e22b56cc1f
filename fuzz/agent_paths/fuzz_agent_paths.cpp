// Controller paths on arbitrary text:
// - an accepted expansion holds no "..", NUL or ":" segment in its host path;
// - the sandbox resolver over a random tree of folders and links (built from
//   the first bytes) accepts only paths whose canonical form lies inside an
//   allowed root and never inside the data directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/agent_files/sandbox.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_agent_paths {

namespace ah = wevi_zivara_app_lib::agent_host;
namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct World {
  fs::path base;
  fs::path home, data;
  ah::HostEnv env;
  World() {
    char pattern[] = "/tmp/wevi-fuzz-paths-XXXXXX";
    base = ::mkdtemp(pattern);
    home = base / "home";
    data = home / ".config/wevi-remote";
    env.set("HOME", home.native());
    env.set("TMPDIR", (base / "t").native());
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

World& world() {
  static World w;
  return w;
}

bool clean_segments(std::string_view p) {
  std::size_t i = 0;
  while (i <= p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view s = p.substr(i, j - i);
    if (s == ".." || s.find(':') != std::string_view::npos) return false;
    i = j + 1;
  }
  return p.find('\0') == std::string_view::npos;
}

bool within(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi)
    if (pi == p.end() || *pi != *ri) return false;
  return true;
}

// Names and link targets for the tree, from the leading bytes.
void build_tree(World& w, std::string_view& in) {
  std::error_code ec;
  fs::remove_all(w.home, ec);
  fs::create_directories(w.data / "staging", ec);
  fs::create_directories(w.base / "t", ec);
  static const char* kNames[] = {"a", "b", "c", "Downloads", "Desktop"};
  const fs::path targets[] = {w.data, "/etc", w.home / "a", w.home / "missing", w.home, w.base};
  for (int n = 0; n < 4 && in.size() >= 2; ++n) {
    const auto kind = static_cast<unsigned char>(in[0]);
    const auto pick = static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
    const fs::path at = w.home / kNames[pick % 5] / (kind & 1 ? kNames[(pick >> 3) % 5] : "");
    fs::create_directories(at.parent_path(), ec);
    if (kind & 2)
      fs::create_symlink(targets[(kind >> 2) % 6], at, ec);
    else
      fs::create_directories(at, ec);
  }
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_agent_paths)(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const ah::HostPathEnv penv = ah::build_live_host_path_env(w.env, "linux", "/srv");
  if (auto r = ah::resolve_host_file_path_with_env(penv, "/srv", in)) check(clean_segments(r->host_path));

  build_tree(w, in);
  const ah::FileSandbox box{"user_home", "linux", w.data, w.data / "staging", w.env};
  for (bool no_follow : {false, true}) {
    auto r = ah::resolve_agent_file_path(box, in, no_follow);
    if (!r) continue;
    // Judge what the operation would act on: the link's parent for a final link
    // when not followed, else the path's nearest existing ancestor.
    fs::path p = r->host_path;
    struct stat st{};
    if (no_follow && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) p = p.parent_path();
    while (::lstat(p.c_str(), &st) != 0) p = p.parent_path();
    std::error_code ec;
    const fs::path c = fs::canonical(p, ec);
    if (ec) continue;
    bool inside = false;
    for (const char* root : {"", "Desktop", "Downloads", "Documents"}) {
      const fs::path r = fs::canonical(w.home / root, ec);
      if (!ec && within(c, r)) inside = true;
    }
    check(inside);
    check(!within(c, fs::canonical(w.data)));
  }
  return 0;
}

}  // namespace fuzz_agent_paths
