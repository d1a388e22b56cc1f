#include "zivara/net_profile/curl_lib.hpp"

#include <string>

#include "proto/dynlib/on_demand.hpp"
#include "proto/dynlib/runtime_library.hpp"

namespace wevi_zivara::net_profile {

namespace {

struct Loaded {
  CurlLib lib;
  bool ok = false;
  std::string error;
};

Loaded load() {
  Loaded out;
  // libcurl's global init is OpenSSL's first set-up call unless the program's own (which
  // keeps OpenSSL's state until the process is gone) ran before it.
  wevi_proto::dynlib::bind_now();
  // Never closed: easy handles, the global state and the TLS callbacks live as long as the process.
  auto lib = wevi_proto::dynlib::RuntimeLibrary::open("libcurl.so.4", "libcurl4");
  if (!lib) {
    out.error = std::move(lib.error());
    return out;
  }
  CurlLib& l = out.lib;
  std::string& e = out.error;
#define WEVI_CURL_RESOLVE(name) lib->entry(#name, l.name)
  const bool all = WEVI_CURL_RESOLVE(curl_global_init) && WEVI_CURL_RESOLVE(curl_easy_init) &&
                   WEVI_CURL_RESOLVE(curl_easy_setopt) && WEVI_CURL_RESOLVE(curl_easy_perform) &&
                   WEVI_CURL_RESOLVE(curl_easy_getinfo) && WEVI_CURL_RESOLVE(curl_easy_cleanup) &&
                   WEVI_CURL_RESOLVE(curl_easy_strerror) && WEVI_CURL_RESOLVE(curl_slist_append) &&
                   WEVI_CURL_RESOLVE(curl_slist_free_all) && WEVI_CURL_RESOLVE(curl_multi_init) &&
                   WEVI_CURL_RESOLVE(curl_multi_setopt) && WEVI_CURL_RESOLVE(curl_multi_add_handle) &&
                   WEVI_CURL_RESOLVE(curl_multi_remove_handle) && WEVI_CURL_RESOLVE(curl_multi_perform) &&
                   WEVI_CURL_RESOLVE(curl_multi_info_read) && WEVI_CURL_RESOLVE(curl_multi_poll) &&
                   WEVI_CURL_RESOLVE(curl_multi_wakeup) && WEVI_CURL_RESOLVE(curl_multi_cleanup);
#undef WEVI_CURL_RESOLVE
  if (!all) {
    e = lib->error();
    return out;
  }
  if (l.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    e = "libcurl could not be initialised";
    return out;
  }
  out.ok = true;
  return out;
}

const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

const CurlLib* CurlLib::get() { return loaded().ok ? &loaded().lib : nullptr; }

const char* CurlLib::load_error() { return loaded().error.c_str(); }

}  // namespace wevi_zivara::net_profile
