#pragma once
// libcurl, loaded at run time (dlopen) by the first HTTP client instead of linked: its
// thirty-odd libraries (TLS, Kerberos, LDAP, IDN, ...) were most of every command's start-up
// time, and most runs of the program make no HTTP request at all. The table is loaded once
// per process, complete or absent, and kept for the life of the process.
#include <curl/curl.h>

namespace wevi_zivara::net_profile {

#define WEVI_CURL_ENTRY(name) decltype(&::name) name = nullptr

struct CurlLib {
  WEVI_CURL_ENTRY(curl_global_init);
  WEVI_CURL_ENTRY(curl_easy_init);
  WEVI_CURL_ENTRY(curl_easy_setopt);
  WEVI_CURL_ENTRY(curl_easy_perform);
  WEVI_CURL_ENTRY(curl_easy_getinfo);
  WEVI_CURL_ENTRY(curl_easy_cleanup);
  WEVI_CURL_ENTRY(curl_easy_strerror);
  WEVI_CURL_ENTRY(curl_slist_append);
  WEVI_CURL_ENTRY(curl_slist_free_all);
  WEVI_CURL_ENTRY(curl_multi_init);
  WEVI_CURL_ENTRY(curl_multi_setopt);
  WEVI_CURL_ENTRY(curl_multi_add_handle);
  WEVI_CURL_ENTRY(curl_multi_remove_handle);
  WEVI_CURL_ENTRY(curl_multi_perform);
  WEVI_CURL_ENTRY(curl_multi_info_read);
  WEVI_CURL_ENTRY(curl_multi_poll);
  WEVI_CURL_ENTRY(curl_multi_wakeup);
  WEVI_CURL_ENTRY(curl_multi_cleanup);

  // The loaded and globally initialised library; nothing when libcurl or one of its entries
  // is missing (then `load_error` says why).
  static const CurlLib* get();
  static const char* load_error();
};

#undef WEVI_CURL_ENTRY

}  // namespace wevi_zivara::net_profile
