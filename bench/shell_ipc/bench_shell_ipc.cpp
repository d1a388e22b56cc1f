// The shell's IPC from a real page on a private Xvfb, up to 2,000 awaited calls a
// side or kSideTime, whichever ends first, timed in the page:
//   a trivial sync command (`trigger_mobile_haptic`, a recording body)
//   through the bridge and the dispatcher, against a bare WebKit script
//   message handler that echoes its message in the same page:
//   "ratio ipc_invoke_vs_webkit_echo <x>" (the echo's time over ours);
//   one 1920x1080 RGBA still as the `poll_zivara_frame` bytes answer
//   through ipc://, against the same still pushed by the frame socket
//   (`spawn_frame_ws_server_on_handle`), a new one stored every millisecond: "ratio ipc_bytes_vs_frame_ws_1080p <x>"
//   (the socket's time over ours).
// The sides take turns and are compared by their time per call. A side that fails or is
// still waiting kSideTime past its own bound stops the run; what was measured until then is
// printed, with why it stopped.
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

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
// 2,000 1080p stills through ipc:// took 767 s on four busy cores: each side stops at this
// time in the page, so that the whole run stays within a few minutes.
constexpr auto kSideTime = 20s;
constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// What the page's loop measured: its milliseconds and the calls made in them.
struct Side {
  double ms = 0;
  int calls = 0;
  double per_call() const { return ms / calls; }
};

// The page's loop, which returns [milliseconds, calls]; nothing when it failed (said on
// stderr with the side's name).
std::optional<Side> page_side(WebKitWebView* view, const char* name, const std::string& body) {
  const auto r = wevi_test::js(view, body, kSideTime + 60s);
  Side side;
  if (!r.ok || std::sscanf(r.value.c_str(), "[%lf,%d]", &side.ms, &side.calls) != 2 || side.calls <= 0) {
    std::fprintf(stderr, "%s: stopped: %s\n", name, r.value.c_str());
    return std::nullopt;
  }
  std::printf("%s: %d calls in %.0f ms (%.3f ms a call)%s\n", name, side.calls, side.ms, side.per_call(),
              side.calls < kCalls ? ", stopped at the side's time bound" : "");
  return side;
}

// A loop of up to kCalls awaited calls of `call`, ended at kSideTime.
std::string timed_loop(const std::string& call) {
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kSideTime).count();
  return "const t0 = performance.now(); let n = 0;"
         " for (; n < " +
         std::to_string(kCalls) + " && performance.now() - t0 < " + std::to_string(bound) + "; ++n) { " + call +
         " } return [performance.now() - t0, n];";
}

// A ratio of the two sides' time per call (the peer's over ours), once both were measured.
void print_ratio(const char* name, const std::optional<Side>& ours, const std::optional<Side>& peer) {
  if (ours && peer) std::printf("ratio %s %.2f\n", name, peer->per_call() / ours->per_call());
}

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

    const std::string frame = std::to_string(kWidth * kHeight * 4);
    const auto invoke =
        page_side(view, "invoke", timed_loop("await __WEVI__.invoke('trigger_mobile_haptic', {kind: 'light'});"));
    const auto echo = page_side(view, "webkit echo",
                                timed_loop("await window.webkit.messageHandlers.echo.postMessage({kind: 'light'});"));
    print_ratio("ipc_invoke_vs_webkit_echo", invoke, echo);
    const auto bytes = page_side(view, "ipc bytes",
                                 timed_loop("const b = await __WEVI__.invokeBytes('poll_zivara_frame', "
                                            "{hostId: 'bench', lastSeq: 0}); if (b.length < " +
                                            frame + ") throw 'short still ' + b.length;"));
    // The socket side: a new still (next seq) every millisecond; the session sends the newest
    // one each pass. Its calls are the stills received after the first. Each still differs
    // from the one before in every pixel: of a still like the last one sent the session sends
    // only the box that changed, and the page would wait for whole stills that never come.
    auto other = std::make_shared<const cl::Bytes>(rgba->size(), std::uint8_t{0xa5});
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
      while (!stop) {
        ++seq;
        client->frame_store->store(cl::DecodedZivaraFrame{seq % 2 ? other : rgba, kWidth, kHeight, seq.load(), 0});
        std::this_thread::sleep_for(1ms);
      }
    });
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kSideTime).count();
    const auto socket =
        page_side(view, "frame socket",
                  "const ws = new WebSocket('ws://127.0.0.1:" + std::to_string(port) +
                      "/');"
                      "ws.binaryType = 'arraybuffer';"
                      "await new Promise((ok, bad) => { ws.onopen = ok; ws.onerror = () => bad('refused'); });"
                      "ws.send(JSON.stringify({op: 'auth', ticket: '" +
                      tickets->issue("bench") +
                      "'}));"
                      "let n = 0, t0 = 0, ms = 0;"
                      "await new Promise(ok => {"
                      "  setTimeout(ok, " +
                      std::to_string(bound) +
                      ");"
                      "  ws.onmessage = e => {"
                      "    if (!(e.data instanceof ArrayBuffer) || e.data.byteLength < " +
                      frame +
                      ") return;"
                      "    if (n++ === 0) t0 = performance.now(); else ms = performance.now() - t0;"
                      "    if (n === " +
                      std::to_string(kCalls + 1) +
                      ") ok(); }; });"
                      "ws.close(); return [ms, n - 1];");
    stop = true;
    feeder.join();
    std::printf("trigger_mobile_haptic bodies run: %zu\n", recorded);
    print_ratio("ipc_bytes_vs_frame_ws_1080p", bytes, socket);
    if (!invoke || !echo || !bytes || !socket) return 1;
  }
  return 0;
}
