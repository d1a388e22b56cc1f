#include "proto/dynlib/runtime_library.hpp"

#include <dlfcn.h>

namespace wevi_proto::dynlib {

std::expected<RuntimeLibrary, std::string> RuntimeLibrary::open(const char* soname, const char* package) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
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
