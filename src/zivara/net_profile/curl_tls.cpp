#include "zivara/net_profile/curl_tls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <openssl/ssl.h>

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "zivara/net_profile/curl_lib.hpp"
#include "zivara/ws/tls.hpp"

namespace wevi_zivara::net_profile {

std::string curl_error_text(CURLcode code, const char* detail) {
  if (detail[0] != '\0') return detail;
  const CurlLib* curl = CurlLib::get();
  return curl ? curl->curl_easy_strerror(code) : CurlLib::load_error();
}

curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

namespace {

// This process's sockets that stay open across exec.
std::set<int> inheritable_sockets() {
  std::set<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    struct stat st{};
    if (fd == ::dirfd(dir) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.insert(fd);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

CURLM* multi_init_cloexec(const CurlLib& curl) {
  const auto before = inheritable_sockets();
  CURLM* multi = curl.curl_multi_init();
  for (const int fd : inheritable_sockets())
    if (!before.contains(fd)) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return multi;
}

CURLcode apply_shared_tls(CURL*, void* ssl_ctx, void* user) {
  const auto* cfg = static_cast<const ws::TlsClientConfig*>(user);
  SSL_CTX* ours = cfg->context().native_handle();
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set1_cert_store(ctx, SSL_CTX_get_cert_store(ours));
  std::string tls13;
  std::string tls12;
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ours);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    std::string& list = std::string_view(SSL_CIPHER_get_version(c)) == "TLSv1.3" ? tls13 : tls12;
    if (!list.empty()) list += ':';
    list += SSL_CIPHER_get_name(c);
  }
  const bool ok = SSL_CTX_set_min_proto_version(ctx, SSL_CTX_get_min_proto_version(ours)) == 1 &&
                  SSL_CTX_set_max_proto_version(ctx, SSL_CTX_get_max_proto_version(ours)) == 1 &&
                  SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) == 1 && SSL_CTX_set_cipher_list(ctx, tls12.c_str()) == 1;
  SSL_CTX_set_options(ctx, SSL_CTX_get_options(ours));
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ok ? CURLE_OK : CURLE_SSL_CIPHER;
}

}  // namespace wevi_zivara::net_profile
