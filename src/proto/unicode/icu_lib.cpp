#include "proto/unicode/icu_lib.hpp"

#include <dlfcn.h>

#include <cstdio>

#include <unicode/uvernum.h>

namespace wevi_proto::unicode {

namespace {

// Two steps, so that ICU's renaming macros expand before the name becomes text.
#define WEVI_ICU_TEXT(x) #x
#define WEVI_ICU_NAME(x) WEVI_ICU_TEXT(x)

constexpr const char* kSoname = "libicuuc.so." WEVI_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);
constexpr const char* kPackage = "libicu" WEVI_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);

template <class Fn>
bool resolve(void* handle, const char* soname, const char* name, Fn& slot, std::string& error) {
  slot = reinterpret_cast<Fn>(::dlsym(handle, name));
  if (!slot) error = std::string(soname) + " has no entry " + name + " (install " + kPackage + ")";
  return slot != nullptr;
}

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
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(soname) + " could not be loaded (install " + kPackage +
                           "): " + (why ? why : "unknown reason"));
  }
  IcuLib l;
  std::string e;
#define WEVI_ICU_RESOLVE(slot, entry) resolve(h, soname, WEVI_ICU_NAME(entry), l.slot, e)
  const bool all = WEVI_ICU_RESOLVE(char_type, u_charType) &&
                   WEVI_ICU_RESOLVE(has_binary_property, u_hasBinaryProperty) &&
                   WEVI_ICU_RESOLVE(casemap_open, ucasemap_open) && WEVI_ICU_RESOLVE(casemap_close, ucasemap_close) &&
                   WEVI_ICU_RESOLVE(casemap_utf8_to_lower, ucasemap_utf8ToLower);
#undef WEVI_ICU_RESOLVE
  if (!all) return std::unexpected(e);
  return l;
}

const char* IcuLib::soname() { return kSoname; }

const IcuLib* IcuLib::get() { return loaded() ? &*loaded() : nullptr; }

const char* IcuLib::load_error() { return loaded() ? "" : loaded().error().c_str(); }

}  // namespace wevi_proto::unicode
