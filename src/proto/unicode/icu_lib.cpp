/*
 * Opens ICU's common library on first use and fills a table of function pointers from it. get()
 * and load_error() both go through loaded(), which keeps the one result of load_icu(), so they
 * always agree on whether the table exists.
 */
#include "proto/unicode/icu_lib.hpp"

#include <cstdio>

#include <unicode/uvernum.h>

#include "proto/dynlib/runtime_library.hpp"

namespace wevi_proto::unicode {

namespace {

// Two steps, so that ICU's renaming macros expand before the name becomes text.
#define WEVI_ICU_TEXT(x) #x
#define WEVI_ICU_NAME(x) WEVI_ICU_TEXT(x)

constexpr const char* kSoname = "libicuuc.so." WEVI_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);
constexpr const char* kPackage = "libicu" WEVI_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);

// A function-local static runs its initializer once even when several threads arrive together, so
// the warning is not repeated and a failed load is not retried.
const std::expected<IcuLib, std::string>& loaded() {
  static const std::expected<IcuLib, std::string> once = [] {
    auto l = load_icu(kSoname);
    if (!l)
      std::fprintf(stderr, "warning: %s; text outside ASCII is shown escaped and ordered by its bytes\n",
                   l.error().c_str());
    return l;
  }();
  return once;
}

}  // namespace

std::expected<IcuLib, std::string> load_icu(const char* soname) {
  // Never closed: the case map and ICU's data stay in use for the life of the process.
  auto lib = dynlib::RuntimeLibrary::open(soname, kPackage);
  if (!lib) return std::unexpected(std::move(lib.error()));
  IcuLib l;
#define WEVI_ICU_RESOLVE(slot, name) lib->entry(WEVI_ICU_NAME(name), l.slot)
  const bool all = WEVI_ICU_RESOLVE(char_type, u_charType) &&
                   WEVI_ICU_RESOLVE(has_binary_property, u_hasBinaryProperty) &&
                   WEVI_ICU_RESOLVE(casemap_open, ucasemap_open) && WEVI_ICU_RESOLVE(casemap_close, ucasemap_close) &&
                   WEVI_ICU_RESOLVE(casemap_utf8_to_lower, ucasemap_utf8ToLower);
#undef WEVI_ICU_RESOLVE
  // && stops at the first entry that does not resolve; the partly filled table is dropped, so
  // callers never meet a null slot.
  if (!all) return std::unexpected(lib->error());
  return l;
}

const char* IcuLib::soname() { return kSoname; }

// The pointer leads into the static result and stays valid between calls.
const IcuLib* IcuLib::get() { return loaded() ? &*loaded() : nullptr; }

const char* IcuLib::load_error() { return loaded() ? "" : loaded().error().c_str(); }

}  // namespace wevi_proto::unicode
