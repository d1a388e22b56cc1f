#include "proto/dynlib/runtime_library.hpp"

#include <dlfcn.h>

namespace wevi_proto::dynlib {

std::expected<RuntimeLibrary, std::string> RuntimeLibrary::open(const char* soname, const char* package) {
  // Bound lazily, as libraries linked in are: libcurl and its 29 libraries bound at once
  // cost about 1,800 look-ups of functions a command never calls. What this program takes
  // from a library is looked up whole by `entry`.
  void* h = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(soname) + " could not be loaded (install " + package +
                           "): " + (why ? why : "unknown reason"));
  }
  return RuntimeLibrary(h, soname, package);
}

void* RuntimeLibrary::symbol(const char* name) {
  void* at = ::dlsym(handle_, name);
  if (!at) error_ = soname_ + " has no entry " + name + " (install " + package_ + ")";
  return at;
}

}  // namespace wevi_proto::dynlib
