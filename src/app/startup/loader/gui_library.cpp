#include "app/startup/loader/gui_library.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace wevi_zivara_app_lib::startup::loader {
namespace {

namespace fs = std::filesystem;

// Whether the owner and mode of `st` leave the file to root or this user.
std::optional<std::string> unsafe_owner_or_mode(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return fmt::format("it is owned by another user (uid {})", st.st_uid);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::string("group or others may write it");
  return std::nullopt;
}

}  // namespace

std::expected<fs::path, std::string> trusted_gui_library(const fs::path& executable) {
  std::error_code ec;
  const fs::path real = fs::canonical(executable, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", executable.string(), ec.message()));
  const fs::path dir = real.parent_path();
  const fs::path file = dir / kGuiLibraryName;
  struct stat dst{};
  if (::stat(dir.c_str(), &dst) != 0) return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  if (auto why = unsafe_owner_or_mode(dst))
    return std::unexpected(fmt::format("{}: its folder is unsafe: {}", file.string(), *why));
  // Checked on the open file itself; the folder's check above keeps any
  // other user from putting another file in its place before it is loaded.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP) return std::unexpected(fmt::format("{}: refused: a symbolic link", file.string()));
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", file.string(), std::strerror(errno)));
  struct stat st{};
  std::optional<std::string> why;
  if (::fstat(fd, &st) != 0)
    why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else
    why = unsafe_owner_or_mode(st);
  ::close(fd);
  if (why) return std::unexpected(fmt::format("{}: refused: {}", file.string(), *why));
  return file;
}

int run_graphical_from_library(GuiStart start) {
  const auto fail = [](std::string_view what) {
    std::fprintf(stderr,
                 "wevi-remote: the window cannot start: %.*s\n"
                 "wevi-remote: the window's library ships beside the program: rebuild it (cmake --build build) "
                 "or reinstall the program; the command line works without it\n",
                 static_cast<int>(what.size()), what.data());
    return 1;
  };
  const auto file = trusted_gui_library("/proc/self/exe");
  if (!file) return fail(file.error());
  // By its full path (dlerror names it, and so do backtraces and the
  // sanitizers' reports); all symbols bound now, so a library that does not
  // match the program fails here and not halfway through the start-up.
  void* library = ::dlopen(file->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return fail(::dlerror());
  auto* entry = reinterpret_cast<GuiEntry*>(::dlsym(library, kGuiEntrySymbol));
  if (!entry) return fail(fmt::format("{}: no entry {}", file->string(), kGuiEntrySymbol));
  return entry(&start);
}

}  // namespace wevi_zivara_app_lib::startup::loader
