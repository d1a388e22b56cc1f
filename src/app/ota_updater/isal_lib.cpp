/*
 * Loads the library on first use and keeps the function table and the error text together in one
 * static, so get() and load_error() always speak of the same attempt.
 */
#include "app/ota_updater/isal_lib.hpp"

#include <string>

#include "proto/dynlib/runtime_library.hpp"

namespace wevi_zivara_app_lib::ota_updater {

namespace {

struct Loaded {
  IsalLib lib;
  bool ok = false;
  std::string error;
};

Loaded load() {
  Loaded out;
  // Never closed: the inflaters of running unpacks call into it.
  auto lib = wevi_proto::dynlib::RuntimeLibrary::open("libisal.so.2", "libisal2");
  if (!lib) {
    out.error = std::move(lib.error());
    return out;
  }
  out.ok = lib->entry("isal_inflate_init", out.lib.inflate_init) && lib->entry("isal_inflate", out.lib.inflate);
  if (!out.ok) out.error = lib->error();
  return out;
}

// Concurrent first callers wait for one load. A failure is kept too: a library installed later is
// found only by a new process.
const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

const IsalLib* IsalLib::get() { return loaded().ok ? &loaded().lib : nullptr; }

const char* IsalLib::load_error() { return loaded().ok ? "" : loaded().error.c_str(); }

}  // namespace wevi_zivara_app_lib::ota_updater
