#pragma once
// ICU's common library, loaded at run time (dlopen) by the first caller instead of linked:
// loading it cost every run of the program, the plain `--version` included, a large part of
// its start-up, for five functions that only JSON fault texts and file listings call. The
// table is loaded once per process, complete or absent, and kept for the life of the process.
//
// ICU's headers rename every entry to carry the library's major version ("u_charType" is
// "u_charType_72"); the table asks for the names and the soname of the headers it was
// compiled against.
#include <expected>
#include <string>

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

namespace wevi_proto::unicode {

struct IcuLib {
  decltype(&::u_charType) char_type = nullptr;
  decltype(&::u_hasBinaryProperty) has_binary_property = nullptr;
  decltype(&::ucasemap_open) casemap_open = nullptr;
  decltype(&::ucasemap_close) casemap_close = nullptr;
  decltype(&::ucasemap_utf8ToLower) casemap_utf8_to_lower = nullptr;

  // The library the program was built for, e.g. "libicuuc.so.72".
  static const char* soname();
  // The process's table; nothing when ICU or one of its entries is missing. The first
  // failed load writes `load_error` to standard error once: callers then fall back
  // to their ASCII-only forms.
  static const IcuLib* get();
  static const char* load_error();
};

// Opens `soname` and resolves every entry; the error names the library or the entry
// that is missing and the package to install.
std::expected<IcuLib, std::string> load_icu(const char* soname);

}  // namespace wevi_proto::unicode
