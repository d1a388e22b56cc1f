#include "app/desktop_host/host_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/desktop_host/text_util.hpp"
#include "proto/unicode/utf8.hpp"

extern char** environ;

namespace wevi_zivara_app_lib::desktop_host::platform {

namespace {

bool is_runnable_file(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

HostEnv HostEnv::from_process() {
  HostEnv env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.variables.emplace_back(*e);
  return env;
}

std::optional<std::string> HostEnv::raw(std::string_view name) const {
  for (const std::string& v : variables)
    if (v.size() > name.size() && v[name.size()] == '=' && v.starts_with(name)) return v.substr(name.size() + 1);
  return std::nullopt;
}

void HostEnv::set(std::string_view name, std::optional<std::string_view> value) {
  std::erase_if(variables, [&](const std::string& v) {
    return v.size() > name.size() && v[name.size()] == '=' && v.starts_with(name);
  });
  if (value) variables.push_back(std::string(name) + "=" + std::string(*value));
}

std::optional<std::string> non_empty_env(const HostEnv& env, std::string_view name) {
  const auto value = env.raw(name);
  if (!value || !wevi_proto::unicode::is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = wevi_proto::unicode::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool has_x11_env(const HostEnv& env) { return non_empty_env(env, "DISPLAY").has_value(); }
bool has_wayland_env(const HostEnv& env) { return non_empty_env(env, "WAYLAND_DISPLAY").has_value(); }
bool has_display_server(const HostEnv& env) { return has_x11_env(env) || has_wayland_env(env); }

bool is_wayland_session(const HostEnv& env) {
  if (const auto type = non_empty_env(env, "XDG_SESSION_TYPE"); type && ascii_iequals(*type, "wayland")) return true;
  return has_wayland_env(env) && !has_x11_env(env);
}

std::optional<std::filesystem::path> find_program(const HostEnv& env, std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    const std::filesystem::path p(name);
    if (p.is_absolute() && is_runnable_file(p)) return p;
    return std::nullopt;
  }
  const auto path = env.raw("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(entry) / name;
      if (is_runnable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool command_exists(const HostEnv& env, std::string_view name) { return find_program(env, name).has_value(); }

}  // namespace wevi_zivara_app_lib::desktop_host::platform
