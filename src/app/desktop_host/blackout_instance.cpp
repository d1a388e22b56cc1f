// Privacy blackout (software brightness of the connected outputs) and the single-instance lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>

#include "app/desktop_host/desktop.hpp"
#include "app/desktop_host/text_util.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

namespace {

std::vector<std::string> connected_outputs(std::string_view listing) {
  std::vector<std::string> outputs;
  for (std::string_view line : split_lines(listing)) {
    if (line.find(" connected") == std::string_view::npos) continue;
    const auto words = split_whitespace(line);
    if (!words.empty()) outputs.emplace_back(words.front());
  }
  return outputs;
}

// Creates the missing folders of `dir` with mode 0700 (a failure shows up when the lock file
// cannot be opened).
void create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (built == built.root_path()) continue;
    ::mkdir(built.c_str(), 0700);
  }
}

}  // namespace

std::size_t LinuxDesktop::set_privacy_blackout(bool enabled) {
  if (!has_x11_env(env_)) return 0;
  if (enabled) {
    if (list_monitors().empty()) return 0;
    std::vector<std::string> dimmed;
    if (const auto listing = xrandr_query())
      for (const std::string& output : connected_outputs(*listing))
        if (run_status("xrandr", {"--output", output, "--brightness", "0.0"})) dimmed.push_back(output);
    const std::size_t count = dimmed.size();
    std::lock_guard lock(dimmed_mutex_);
    dimmed_outputs_ = std::move(dimmed);
    return count;
  }
  std::vector<std::string> outputs;
  {
    std::lock_guard lock(dimmed_mutex_);
    outputs.swap(dimmed_outputs_);
  }
  // Nothing noted (for one, after a restart while dark): light every connected output.
  if (outputs.empty())
    if (const auto listing = xrandr_query()) outputs = connected_outputs(*listing);
  std::size_t lit = 0;
  for (const std::string& output : outputs)
    if (run_status("xrandr", {"--output", output, "--brightness", "1.0"})) ++lit;
  return lit;
}

bool LinuxDesktop::try_acquire_single_instance_or_signal_existing(const std::filesystem::path& data_dir, bool skip,
                                                                  std::span<const std::string> arguments) {
  if (skip) return true;
  create_private_dirs(data_dir);
  const bool autostart = std::ranges::find(arguments, std::string("--autostart")) != arguments.end();
  const auto lock_path = data_dir / "wevi-remote-instance.lock";
  wevi_zivara::rt::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return true;  // runs without the guard
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    std::lock_guard lock(instance_mutex_);
    instance_lock_ = std::move(fd);
    return true;
  }
  if (!autostart) {
    const auto signal_path = data_dir / "wake.signal";
    wevi_zivara::rt::UniqueFd out(
        ::open(signal_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out) {
      [[maybe_unused]] const auto n = ::write(out.get(), "wake", 4);
    }
  }
  return false;
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
