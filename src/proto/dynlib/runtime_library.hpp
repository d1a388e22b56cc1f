#pragma once
// A shared library opened at run time (dlopen) by its first user instead of linked, and
// never closed: what it hands out stays in use for the life of the process. Its errors
// name the library, the entry that is missing and the package that brings it.
//
//   auto lib = RuntimeLibrary::open("libisal.so.2", "libisal2");   // or why it could not
//   bool all = lib->entry("isal_inflate", table.inflate) && ...;  // lib->error(): which not
#include <expected>
#include <string>

namespace wevi_proto::dynlib {

class RuntimeLibrary {
 public:
  // "<soname> could not be loaded (install <package>): <the loader's reason>" when it
  // cannot be opened.
  static std::expected<RuntimeLibrary, std::string> open(const char* soname, const char* package);

  // Sets `slot` to the library's entry `name`; false, with `error()` saying
  // "<soname> has no entry <name> (install <package>)", when it has none.
  template <class Fn>
  bool entry(const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(symbol(name));
    return slot != nullptr;
  }
  const std::string& error() const { return error_; }

 private:
  RuntimeLibrary(void* handle, const char* soname, const char* package)
      : handle_(handle), soname_(soname), package_(package) {}
  void* symbol(const char* name);

  void* handle_;
  std::string soname_, package_, error_;
};

}  // namespace wevi_proto::dynlib
