// 5,000 scan notices, each on a fresh loopback connection, sent one after
// another by our client (post_lan_json): to our QR listener, and to a python3
// http.server handler that answers the same 200 {"ok":true}.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "app/qr_login/listener.hpp"
#include "app/qr_login/scan.hpp"
#include "support/line_program.hpp"
#include "support/ratio_recorder.hpp"
#include "zivara/rt/runtime.hpp"

namespace {

namespace ql = wevi_zivara_app_lib::qr_login;

constexpr int kRequests = 5000;
constexpr const char* kId = "wqr_0123456789abcdef0123";
constexpr const char* kNonce = "00112233445566778899aabbccddeeff";

constexpr const char* kPythonServer = R"(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_POST(self):
        self.rfile.read(int(self.headers.get('Content-Length', '0')))
        body = b'{"ok":true}'
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

const std::string& scan_body() {
  static const std::string body = std::string(R"({"id":")") + kId + R"(","nonce":")" + kNonce +
                                  R"(","scanner_email":"phone@example.test","scanner_name":"Phone"})";
  return body;
}

// Seconds for kRequests notices to `addr`; none when one was not accepted.
std::optional<double> send_all(const std::string& addr) {
  asio::io_context io;
  const auto began = std::chrono::steady_clock::now();
  auto f = asio::co_spawn(
      io,
      [addr]() -> asio::awaitable<bool> {
        for (int i = 0; i < kRequests; ++i) {
          auto notice = ql::post_lan_json(addr, "/qr/scan", scan_body(), std::chrono::milliseconds(5000));
          if (!co_await std::move(notice)) {
            std::fprintf(stderr, "notice %d to %s was not accepted\n", i, addr.c_str());
            co_return false;
          }
        }
        co_return true;
      },
      asio::use_future);
  io.run();
  if (!f.get()) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

std::optional<double> g_ours, g_python;

}  // namespace

int main(int argc, char** argv) {
  wevi_zivara::rt::Runtime runtime(2);
  auto [tx, rx] = wevi_zivara::rt::make_watch(false);
  auto challenge = std::make_shared<ql::ActiveDesktopQrChallenge>(std::move(tx));
  challenge->qr_id = kId;
  challenge->nonce = kNonce;
  challenge->expires_at_ms = UINT64_MAX;
  ql::QrListenerContext ctx;
  ctx.qr_id = kId;
  ctx.nonce = kNonce;
  const auto slot = std::make_shared<ql::QrChallengeSlot>("desktop_qr_challenge", challenge);
  ctx.slot = slot;
  auto listener = ql::open_qr_auth_listener(runtime.executor());
  if (!listener) {
    std::fprintf(stderr, "no listener: %s\n", listener.error().c_str());
    return 1;
  }
  const std::string ours = "127.0.0.1:" + std::to_string(listener->local_endpoint().port());
  ql::serve_qr_auth_listener(runtime.executor(), std::move(*listener), std::move(rx), std::move(ctx));

  wevi_test::LineProgram python({"python3", "-c", kPythonServer});
  const auto port = python.read_line();
  if (!port) {
    std::fprintf(stderr, "the python3 http.server did not start\n");
    return 1;
  }
  const std::string theirs = "127.0.0.1:" + *port;
  (void)send_all(ours), (void)send_all(theirs);  // warm both
  g_ours = send_all(ours);
  g_python = send_all(theirs);

  benchmark::RegisterBenchmark("scan_5000/ours", [](benchmark::State& s) { wevi_bench::report_measured(s, g_ours); })
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("scan_5000/python_http_server",
                               [](benchmark::State& s) { wevi_bench::report_measured(s, g_python); })
      ->UseManualTime()
      ->Iterations(1);
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  rec.print_ratio("qr_listener_vs_python_http", "scan_5000/python_http_server/iterations:1/manual_time",
                  "scan_5000/ours/iterations:1/manual_time");
  // The listener stops before the runtime goes.
  challenge.reset();
  (void)ql::take_challenge(*slot);
  return 0;
}
