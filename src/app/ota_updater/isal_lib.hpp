#pragma once
// ISA-L's inflater, loaded at run time (dlopen) by the first caller instead of linked: as a
// library of the program it was opened, mapped and relocated at every start of every mode,
// the plain `--version` included, for two functions that only an update's unpacking (the
// core patch, a UI archive) calls. The table is loaded once per process, complete or
// absent, and kept for the life of the process.
#include <isa-l/igzip_lib.h>

namespace wevi_zivara_app_lib::ota_updater {

struct IsalLib {
  decltype(&::isal_inflate_init) inflate_init = nullptr;
  decltype(&::isal_inflate) inflate = nullptr;

  // The process's table; nothing when the library or one of its entries is missing.
  static const IsalLib* get();
  // Why get() gives nothing (the library or the entry, and the package to install); empty
  // when it gives the table.
  static const char* load_error();
};

}  // namespace wevi_zivara_app_lib::ota_updater
