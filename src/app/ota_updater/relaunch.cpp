#include <fcntl.h>
#include <sys/file.h>

#include <thread>

#include "app/ota_updater/core_patch.hpp"
#include "zivara/rt/unique_fd.hpp"

namespace wevi_zivara_app_lib::ota_updater {

// The single-instance lock file of the desktop platform (desktop_host).
constexpr std::string_view kInstanceLockName = "wevi-remote-instance.lock";

bool wait_for_instance_lock_free(const std::filesystem::path& data_dir, std::chrono::milliseconds limit,
                                 std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto path = data_dir / kInstanceLockName;
  for (;;) {
    wevi_zivara::rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return true;                                        // no lock file: nobody holds it
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;  // released when fd closes
    if (std::chrono::steady_clock::now() + every > deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace wevi_zivara_app_lib::ota_updater
