#include "app/startup/handoff/handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "proto/json/record.hpp"
#include "proto/json/writer.hpp"
#include "zivara/rt/unique_fd.hpp"
#include "zivara/vault/atomic_file.hpp"

namespace wevi_zivara_app_lib::startup {
namespace {

namespace json = wevi_proto::json;

wevi_zivara::vault::ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The whole file when it is a regular file of at most `limit` bytes; "" with
// `too_large` set when it is larger; none when it cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit, bool& too_large) {
  too_large = false;
  wevi_zivara::rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      too_large = true;
      return std::string();
    }
  }
  return out;
}

}  // namespace

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with_package_suffix(std::string_view path) {
  std::string lower(path);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.ends_with(".apk") || lower.ends_with(".apks");
}

bool is_package_file(const std::string& path) { return ends_with_package_suffix(path) && is_regular_file(path); }

std::string wake_args_json(const WakeArgs& args) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("launch");
  if (args.launch)
    w.raw(json::write_value_text(*args.launch));
  else
    w.null();
  w.key("packages");
  w.begin_array();
  for (const std::string& p : args.packages) {
    w.element();
    w.string(p);
  }
  w.end_array();
  w.end_object();
  return out;
}

void write_second_instance_handoff(const std::filesystem::path& data_dir, const WakeArgs& args) {
  const std::string text = wake_args_json(args);
  (void)wevi_zivara::vault::atomic_write_bytes(data_dir / kWakeArgsFile, bytes_of(text));
  (void)wevi_zivara::vault::atomic_write_bytes(data_dir / kWakeSignalFile, bytes_of("wake"));
}

std::optional<WakeArgs> read_wake_args(std::string_view text,
                                       const std::function<bool(const std::string&)>& package_file) {
  auto value = json::read_text<nlohmann::json>(text);
  if (!value || !value->is_object()) return std::nullopt;
  WakeArgs out;
  if (const auto it = value->find("launch"); it != value->end() && !it->is_null())
    if (auto link = json::read_value<wevi_proto::url::ZivaraAppLaunchUri>(*it)) out.launch = std::move(*link);
  if (const auto it = value->find("packages"); it != value->end() && it->is_array()) {
    std::size_t looked = 0;
    for (const auto& element : *it) {
      if (!element.is_string()) continue;
      if (++looked > kMaxWakePackages) break;
      const auto& path = element.get_ref<const std::string&>();
      if (package_file(path)) out.packages.push_back(path);
    }
  }
  return out;
}

std::optional<WakeHandoff> take_wake_handoff(const std::filesystem::path& data_dir,
                                             const std::function<bool(const std::string&)>& package_file) {
  struct stat st{};
  const auto signal = data_dir / kWakeSignalFile;
  if (::lstat(signal.c_str(), &st) != 0) return std::nullopt;
  (void)::unlink(signal.c_str());
  WakeHandoff out;
  const auto args_path = data_dir / kWakeArgsFile;
  bool too_large = false;
  const auto text = read_small_file(args_path, kMaxWakeArgsBytes, too_large);
  if (!text) return out;
  (void)::unlink(args_path.c_str());
  if (too_large) return out;
  out.args = read_wake_args(*text, package_file);
  return out;
}

}  // namespace wevi_zivara_app_lib::startup
