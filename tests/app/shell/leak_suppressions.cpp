// fontconfig's font cache and JavaScriptCore's per-thread data live until
// the process ends; neither library frees them at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so.1\nleak:libjavascriptcoregtk-4.1.so.0\n";
}
