// A program that opens libssl and libcrypto at its first call into them, linked as
// wevi-remote is (wevi_link_program), for on_demand_test.cpp. It prints which of them are
// mapped, then makes its first calls from several threads released at once, with
// arguments in every register that carries them and on the stack (a call with a variable
// argument list and doubles, a call of seven arguments), and prints what each gave, what
// the set-up registered with when_loaded saw, and what is mapped then.
//   on_demand_probe          the calls
//   on_demand_probe idle     only calls of CONF_modules_unload, registered as idle: one from
//                            main, one at exit from a static's destructor, as Asio makes it
//   on_demand_probe now      bind_now, before any call
#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <latch>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proto/dynlib/on_demand.hpp"

namespace {

// The file names of the mapped libssl and libcrypto objects, each once; "none".
std::string openssl_mapped() {
  std::set<std::string> names;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::string name = line.substr(line.rfind('/') + 1);
    if (name.starts_with("libssl.so") || name.starts_with("libcrypto.so")) names.insert(name);
  }
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out.empty() ? "none" : out;
}

// Made before main, so destroyed after what the binding made.
struct CleanUpAtExit {
  bool idle = false;
  ~CleanUpAtExit() {
    if (!idle) return;
    CONF_modules_unload(1);
    std::printf("at exit: %s\n", openssl_mapped().c_str());
  }
} clean_up_at_exit;

std::atomic<int> calls_returned{0};
std::string setup_saw;

std::string one_call(int i) {
  switch (i % 3) {
    case 0: {
      char text[64];
      BIO_snprintf(text, sizeof text, "%d %.2f %s %.1f", i, i + 0.25, "x", 2.5 * i);
      return text;
    }
    case 1: {
      unsigned char md[EVP_MAX_MD_SIZE];
      std::size_t size = 0;
      if (EVP_Q_digest(nullptr, "SHA256", nullptr, "abc", 3, md, &size) != 1) return "no digest";
      std::string hex;
      for (std::size_t b = 0; b < size; ++b)
        hex += "0123456789abcdef"[md[b] >> 4], hex += "0123456789abcdef"[md[b] & 15];
      return hex;
    }
    default: {
      SSL_CTX* ctx = SSL_CTX_new(TLS_method());
      SSL_CTX_free(ctx);
      return ctx ? "a TLS context" : "no TLS context";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  wevi_proto::dynlib::idle_until_loaded("CONF_modules_unload");
  wevi_proto::dynlib::when_loaded([] {
    char text[32];
    BIO_snprintf(text, sizeof text, "%d", calls_returned.load());
    setup_saw = std::string(text) + " calls returned";
  });
  std::printf("before: %s\n", openssl_mapped().c_str());
  std::fflush(stdout);  // out before a binding that fails ends the program
  if (argc > 1 && std::string_view(argv[1]) == "idle") {
    CONF_modules_unload(1);
    std::printf("after: %s\n", openssl_mapped().c_str());
    clean_up_at_exit.idle = true;
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "now") {
    wevi_proto::dynlib::bind_now();
    std::printf("set-up: %s\n", setup_saw.c_str());
    std::printf("after: %s\n", openssl_mapped().c_str());
    return 0;
  }
  constexpr int kThreads = 8;
  std::vector<std::string> results(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = one_call(i);
      ++calls_returned;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) std::printf("thread %d: %s\n", i, results[i].c_str());
  std::printf("set-up: %s\n", setup_saw.c_str());
  std::printf("after: %s\n", openssl_mapped().c_str());
  return 0;
}
