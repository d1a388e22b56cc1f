// Sanitizer builds of the program only. JavaScriptCore releases its own
// shared pointers through libstdc++'s out-of-line release, which the linker
// takes from the first object that has one: this object, built without the
// vptr check, comes first, so that the check never sees JavaScriptCore's
// types. fontconfig's font cache and JavaScriptCore's per-thread data live
// until the process ends; neither library frees them.
#include <memory>

template class std::_Sp_counted_base<__gnu_cxx::_S_atomic>;

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so.1\nleak:libjavascriptcoregtk-4.1.so.0\n";
}
