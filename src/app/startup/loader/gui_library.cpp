#include "app/startup/loader/gui_library.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "proto/dynlib/on_demand.hpp"

namespace wevi_zivara_app_lib::startup::loader {
namespace {

// Plain concatenation: this also runs with no file descriptor left, where
// the sanitizer build's checks of fmt's buffer cannot read memory.
std::string failed(std::string_view step) {
  const int error = errno;
  return std::string(step) + ": " + std::strerror(error);
}

bool write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<GuiEntry*, std::string> load_gui_library(std::span<const std::byte> image) {
  const int fd = ::memfd_create(kGuiLibraryName.data(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(failed("creating its memory file (memfd_create)"));
  const auto fail = [fd](std::string why) {
    ::close(fd);
    return std::unexpected(std::move(why));
  };
  if (!write_all(fd, image)) return fail(failed("writing its memory file"));
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return fail(failed("sealing its memory file"));
  const std::string path = fmt::format("/proc/self/fd/{}", fd);
  // The library links libcrypto and calls into it itself: the program's own OpenSSL set-up
  // comes first.
  wevi_proto::dynlib::bind_now();
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return fail(::dlerror());
  auto* entry = reinterpret_cast<GuiEntry*>(::dlsym(library, kGuiEntrySymbol));
  if (!entry) return std::unexpected(fmt::format("{}: no entry {}", path, kGuiEntrySymbol));
  return entry;
}

int run_graphical_from_library(std::span<const std::byte> image, GuiStart start) {
  const auto entry = load_gui_library(image);
  if (!entry) {
    std::fprintf(stderr, "wevi-remote: the window cannot start: loading its library: %s\n", entry.error().c_str());
    return 1;
  }
  return (*entry)(&start);
}

}  // namespace wevi_zivara_app_lib::startup::loader
