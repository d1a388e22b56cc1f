// A started cloud HTTP client holds no socket a program started meanwhile
// would inherit: libcurl's multi handle makes a wake-up socket pair of its own,
// which lives as long as the client.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "zivara/cloud/client/http.hpp"

namespace {

// The sockets of this process that stay open across exec.
std::set<int> inheritable_sockets() {
  std::set<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    struct stat st{};
    if (e->d_name[0] == '.' || fd == ::dirfd(dir) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.insert(fd);
  }
  ::closedir(dir);
  return out;
}

TEST(CloudHttpDescriptors, AStartedClientHoldsNoInheritableSocket) {
  const auto before = inheritable_sockets();
  for (const bool tuned : {true, false}) {
    wevi_zivara::cloud::HttpClientSettings settings;
    settings.tuned = tuned;
    const auto client = wevi_zivara::cloud::HttpClient::make(settings);
    EXPECT_EQ(inheritable_sockets(), before) << (tuned ? "tuned" : "plain");
  }
}

}  // namespace
