// The shell's IPC from a real page on a private Xvfb, 2,000 awaited calls a
// side, timed in the page:
//   a trivial sync command (`trigger_mobile_haptic`, a recording body)
//   through the bridge and the dispatcher, against a bare WebKit script
//   message handler that echoes its message in the same page:
//   "ratio ipc_invoke_vs_webkit_echo <x>" (the echo's time over ours);
//   one 1920x1080 RGBA still as the `poll_zivara_frame` bytes answer
//   through ipc://, against the same still pushed by the frame socket
//   (`spawn_frame_ws_server_on_handle`), a new one stored every millisecond: "ratio ipc_bytes_vs_frame_ws_1080p <x>"
//   (the socket's time over ours).
// The sides take turns, in kRounds rounds; the medians are compared.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/shell/app_impl.hpp"
#include "support/webkit_page.hpp"
#include "zivara/client/client.hpp"
#include "zivara/frame_ws/server.hpp"
#include "zivara/frame_ws/tickets.hpp"
#include "zivara/rt/queue.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara_app_lib::context {
const AssetTable& test_assets();
}  // namespace wevi_zivara_app_lib::context

namespace {

namespace sh = wevi_zivara_app_lib::shell;
namespace ipc = wevi_zivara_app_lib::ipc;
namespace cl = wevi_zivara::client;
namespace fws = wevi_zivara::frame_ws;
namespace rt = wevi_zivara::rt;
using namespace std::chrono_literals;

constexpr int kCalls = 2000;
// One round of 2,000 1080p stills through ipc:// takes minutes.
constexpr int kRounds = 1;
constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds the page's loop took, or nothing when it failed.
std::optional<double> page_ms(WebKitWebView* view, const std::string& body) {
  const auto r = wevi_test::js(view, body, 600s);
  if (!r.ok) {
    std::fprintf(stderr, "page: %s\n", r.value.c_str());
    return std::nullopt;
  }
  return std::stod(r.value);
}

const std::string kTimed = "const t0 = performance.now(); for (let i = 0; i < " + std::to_string(kCalls) + "; ++i) {";

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  wevi_test::WebKitDisplay display;
  if (auto started = display.start(); !started) return std::fprintf(stderr, "%s\n", started.error().c_str()), 1;

  rt::Runtime runtime(2);
  // A controller client without a session whose frame store holds the still.
  auto [ptx, prx] = rt::make_unbounded_queue<cl::OutboundItem>(runtime.executor());
  auto [rtx, rrx] = rt::make_unbounded_queue<cl::OutboundItem>(runtime.executor());
  auto [stx, srx] = rt::make_watch<bool>(false);
  auto client =
      std::make_shared<cl::WrpZivaraClient>(cl::ClientIdentity{}, std::vector<wevi_proto::ZivaraTargetSummary>{},
                                            std::move(ptx), std::move(rtx), std::move(stx));
  auto registry = std::make_shared<cl::ClientRegistry>();
  registry->insert("bench", client);
  auto tickets = std::make_shared<fws::FrameWsTicketStore>();
  const std::uint16_t port = fws::spawn_frame_ws_server_on_handle(runtime.executor(), registry, tickets);
  auto rgba = std::make_shared<const cl::Bytes>(std::size_t{kWidth} * kHeight * 4, std::uint8_t{0x5a});
  std::atomic<std::uint32_t> seq{1};
  client->frame_store->store(cl::DecodedZivaraFrame{rgba, kWidth, kHeight, seq.load(), 0});

  {
    sh::ShellOptions options;
    options.assets = &wevi_zivara_app_lib::context::test_assets();
    options.runtime = runtime.executor();
    options.open_external = [](const std::string&) {};
    auto app = sh::App::create(std::move(options));
    if (!app) return std::fprintf(stderr, "%s\n", app.error().c_str()), 1;
    std::size_t recorded = 0;
    (*app)->dispatcher().set_body("trigger_mobile_haptic", ipc::SyncBody([&](ipc::Call&) {
                                    ++recorded;
                                    return ipc::Answer::null();
                                  }));
    (*app)->dispatcher().set_body("poll_zivara_frame", ipc::SyncBody([&](ipc::Call& c) {
                                    return ipc::Answer::raw(client->frame_store->encode_live_packet(
                                        static_cast<std::uint32_t>(*c.args.get<std::uint64_t>(1))));
                                  }));
    (*app)->dispatcher().manage_state(std::make_shared<int>(0));
    if (!(*app)->open_window(sh::WindowRequest{wevi_zivara_app_lib::context::kMainWindow, "main", std::nullopt}))
      return 1;
    WebKitWebView* view = (*app)->impl().find("main")->view;
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
    bool ready = false;
    g_signal_connect(
        ucm, "script-message-received::ready",
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer d) { *static_cast<bool*>(d) = true; }), &ready);
    webkit_user_content_manager_register_script_message_handler(ucm, "ready");
    // The peer of (a): answers with the message itself, nothing else.
    g_signal_connect(ucm, "script-message-with-reply-received::echo",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply, gpointer) {
                       webkit_script_message_reply_return_value(reply, v);
                       return TRUE;
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "echo", nullptr);
    if (!wevi_test::spin_until([&] { return ready; }, 60s)) return std::fprintf(stderr, "page not ready\n"), 1;

    const std::string invoke = kTimed +
                               " await __WEVI__.invoke('trigger_mobile_haptic', {kind: 'light'}); }"
                               " return performance.now() - t0;";
    const std::string echo = kTimed +
                             " await window.webkit.messageHandlers.echo.postMessage({kind: 'light'}); }"
                             " return performance.now() - t0;";
    const std::string frame = std::to_string(kWidth * kHeight * 4);
    const std::string bytes =
        kTimed +
        " const b = await __WEVI__.invokeBytes('poll_zivara_frame', {hostId: 'bench', lastSeq: 0});"
        " if (b.length < " +
        frame +
        ") throw 'short still ' + b.length; }"
        " return performance.now() - t0;";

    std::vector<double> ours_a, echo_a, ours_b, socket_b;
    for (int round = 0; round < kRounds; ++round) {
      const auto a1 = page_ms(view, invoke);
      const auto a2 = page_ms(view, echo);
      const auto b1 = page_ms(view, bytes);
      // The socket side: a new still (next seq) every millisecond; the
      // session sends the newest one each pass.
      std::atomic<bool> stop{false};
      std::thread feeder([&] {
        while (!stop) {
          client->frame_store->store(cl::DecodedZivaraFrame{rgba, kWidth, kHeight, ++seq, 0});
          std::this_thread::sleep_for(1ms);
        }
      });
      const auto b2 =
          page_ms(view, "const ws = new WebSocket('ws://127.0.0.1:" + std::to_string(port) +
                            "/');"
                            "ws.binaryType = 'arraybuffer';"
                            "await new Promise((ok, bad) => { ws.onopen = ok; ws.onerror = () => bad('refused'); });"
                            "ws.send(JSON.stringify({op: 'auth', ticket: '" +
                            tickets->issue("bench") +
                            "'}));"
                            "let n = 0, t0 = 0;"
                            "await new Promise(ok => ws.onmessage = e => {"
                            "  if (!(e.data instanceof ArrayBuffer) || e.data.byteLength < " +
                            frame +
                            ") return;"
                            "  if (n++ === 0) t0 = performance.now();"
                            "  if (n === " +
                            std::to_string(kCalls + 1) +
                            ") ok(); });"
                            "const ms = performance.now() - t0; ws.close(); return ms;");
      stop = true;
      feeder.join();
      if (!a1 || !a2 || !b1 || !b2) return 1;
      std::printf("round %d: invoke %.0f ms, echo %.0f ms; ipc bytes %.0f ms, frame socket %.0f ms (%d calls)\n",
                  round + 1, *a1, *a2, *b1, *b2, kCalls);
      ours_a.push_back(*a1);
      echo_a.push_back(*a2);
      ours_b.push_back(*b1);
      socket_b.push_back(*b2);
    }
    std::printf("trigger_mobile_haptic bodies run: %zu\n", recorded);
    std::printf("ratio ipc_invoke_vs_webkit_echo %.2f\n", median(echo_a) / median(ours_a));
    std::printf("ratio ipc_bytes_vs_frame_ws_1080p %.2f\n", median(socket_b) / median(ours_b));
  }
  return 0;
}
