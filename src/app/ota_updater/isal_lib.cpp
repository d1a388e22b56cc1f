#include "app/ota_updater/isal_lib.hpp"

#include <dlfcn.h>

#include <string>

namespace wevi_zivara_app_lib::ota_updater {

namespace {

constexpr const char* kSoname = "libisal.so.2";

struct Loaded {
  IsalLib lib;
  bool ok = false;
  std::string error;
};

template <class Fn>
bool resolve(void* handle, const char* name, Fn& slot, std::string& error) {
  slot = reinterpret_cast<Fn>(::dlsym(handle, name));
  if (!slot) error = std::string(kSoname) + " has no entry " + name + " (install libisal2)";
  return slot != nullptr;
}

Loaded load() {
  Loaded out;
  // Never closed: the inflaters of running unpacks call into it.
  void* h = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    out.error = std::string(kSoname) + " could not be loaded (install libisal2): " + (why ? why : "unknown reason");
    return out;
  }
  out.ok = resolve(h, "isal_inflate_init", out.lib.inflate_init, out.error) &&
           resolve(h, "isal_inflate", out.lib.inflate, out.error);
  return out;
}

const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

const IsalLib* IsalLib::get() { return loaded().ok ? &loaded().lib : nullptr; }

const char* IsalLib::load_error() { return loaded().ok ? "" : loaded().error.c_str(); }

}  // namespace wevi_zivara_app_lib::ota_updater
