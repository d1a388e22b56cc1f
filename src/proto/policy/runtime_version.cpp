#include "proto/policy/runtime_version.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "proto/account/version.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::policy {
namespace {

struct RuntimeVersionRegistry {
  std::optional<std::string> native_version;
  std::optional<std::string> ota_ui_version;
};

// The registry and its lock. A writer that fails half-way (an allocation
// failure while the lock is held) marks it broken; readers then answer as if
// nothing were registered and writers change nothing.
struct Registry {
  std::shared_mutex mutex;
  std::atomic<bool> broken{false};
  RuntimeVersionRegistry versions;
};

Registry& runtime_versions() {
  static Registry* r = new Registry();  // never destroyed: readers may run during exit
  return *r;
}

std::string_view normalized(std::string_view text) {
  std::string_view s = unicode::trim_white_space(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  return unicode::trim_white_space(s);
}

template <class F>
void write(F&& f) {
  Registry& r = runtime_versions();
  std::unique_lock lock(r.mutex);
  if (r.broken.load(std::memory_order_acquire)) return;
  try {
    f(r.versions);
  } catch (...) {
    r.broken.store(true, std::memory_order_release);
  }
}

// The native text and, when it counts, the hot-UI text, from one read of the
// registry (nothing registered when it is broken).
struct Answer {
  std::string native;
  std::optional<std::string> ota;
};

Answer read_answer() {
  Registry& r = runtime_versions();
  std::shared_lock lock(r.mutex);
  if (r.broken.load(std::memory_order_acquire)) return {std::string(kPackageVersion), std::nullopt};
  const RuntimeVersionRegistry& v = r.versions;
  Answer a{v.native_version.value_or(std::string(kPackageVersion)), std::nullopt};
  if (v.ota_ui_version) {
    const auto ota = cloud::parse_version_quad(*v.ota_ui_version);
    const auto native = cloud::parse_version_quad(a.native);
    if (ota && native && *ota > *native) a.ota = *v.ota_ui_version;
  }
  return a;
}

}  // namespace

void register_native_build_version(std::string_view version) {
  const std::string_view n = normalized(version);
  if (n.empty()) return;
  write([&](RuntimeVersionRegistry& v) { v.native_version = std::string(n); });
}

void set_active_ota_ui_version(std::optional<std::string_view> version) {
  const std::string_view n = version ? normalized(*version) : std::string_view{};
  write([&](RuntimeVersionRegistry& v) {
    if (n.empty())
      v.ota_ui_version.reset();
    else
      v.ota_ui_version = std::string(n);
  });
}

std::string native_build_version() { return read_answer().native; }

std::optional<std::string> active_ota_ui_version() { return read_answer().ota; }

std::string app_display_version() {
  Answer a = read_answer();
  return a.ota ? std::move(*a.ota) : std::move(a.native);
}

}  // namespace wevi_proto::policy
