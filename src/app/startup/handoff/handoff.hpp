// The hand-off from a second instance to the running one, through two files
// of the data directory: "wake_args.json" (the launch link and package files)
// is written atomically first, "wake.signal" last. The running instance's
// watcher consumes both.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/url/launch_uri.hpp"

namespace wevi_zivara_app_lib::startup {

inline constexpr std::string_view kWakeSignalFile = "wake.signal";
inline constexpr std::string_view kWakeArgsFile = "wake_args.json";
// A larger arguments file is dropped unread.
inline constexpr std::size_t kMaxWakeArgsBytes = std::size_t{1} << 20;
// At most this many package texts of one hand-off are looked at.
inline constexpr std::size_t kMaxWakePackages = 64;

// Whether the path names an existing regular file (links followed).
bool is_regular_file(const std::string& path);
// Whether the ASCII-lower-case form of the path ends ".apk" or ".apks".
bool ends_with_package_suffix(std::string_view path);
// A package file to hand on: the suffix, and an existing regular file.
bool is_package_file(const std::string& path);

struct WakeArgs {
  std::optional<wevi_proto::url::ZivaraAppLaunchUri> launch;
  std::vector<std::string> packages;
  friend bool operator==(const WakeArgs&, const WakeArgs&) = default;
};

// The compact object {"launch":<link or null>,"packages":[...]}, the link's
// keys in byte order.
std::string wake_args_json(const WakeArgs& args);

// The second instance's part: the arguments file (atomically), then the
// signal. Write errors are ignored.
void write_second_instance_handoff(const std::filesystem::path& data_dir, const WakeArgs& args);

// The arguments of a hand-off text: none when it is not a JSON object. A
// launch value that is no link is skipped; of "packages" only the texts are
// looked at (the first `kMaxWakePackages`), and each is kept only when
// `package_file` accepts it.
std::optional<WakeArgs> read_wake_args(std::string_view text,
                                       const std::function<bool(const std::string&)>& package_file);

// The watcher's step: none without "wake.signal". Otherwise the signal is
// removed and, when the arguments file could be read (and was at most
// `kMaxWakeArgsBytes`), it is removed too and its arguments come back
// (empty ones when the text was not an object or too large).
struct WakeHandoff {
  std::optional<WakeArgs> args;
};
std::optional<WakeHandoff> take_wake_handoff(const std::filesystem::path& data_dir,
                                             const std::function<bool(const std::string&)>& package_file);

}  // namespace wevi_zivara_app_lib::startup
