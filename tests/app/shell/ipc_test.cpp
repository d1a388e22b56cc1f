// Invokes from real pages through the bridge: the gate, the dispatcher's
// answers (JSON, bytes, errors), their order, and events to every window.
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>

#include "page_server.hpp"
#include "shell_fixture.hpp"
#include "support/release_gate.hpp"

namespace shell_test {
namespace {

namespace ipc = wevi_zivara_app_lib::ipc;

// The rejection text of an invoke, or its result prefixed "ok:".
std::string invoke(WebKitWebView* view, const std::string& command, const std::string& args = "{}") {
  const auto r = js(view, "try { return 'ok:' + JSON.stringify(await window.__WEVI__.invoke('" + command + "', " +
                              args + ")); } catch (e) { return e; }");
  EXPECT_TRUE(r.ok) << r.value;
  return r.value;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

TEST_F(ShellTest, GateDecidesByOriginFrameAndWindow) {
  app_->dispatcher().manage_state(std::make_shared<int>(0));
  WebKitWebView* main = open("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(invoke(main, "scan_lan_hosts"),
            quoted("UNAVAILABLE: command scan_lan_hosts is not available in this build"));
  EXPECT_EQ(invoke(main, "Scan_lan_hosts"), quoted("Command Scan_lan_hosts not found"));
  EXPECT_EQ(invoke(main, "plugin:window|maximize"), quoted("Command plugin:window|maximize not allowed by ACL"));
  EXPECT_EQ(invoke(main, "plugin:window|title"), quoted("ok:\\\"Wevi Zivara\\\""));
  EXPECT_EQ(invoke(main, "plugin:app|name"), quoted("ok:\\\"Wevi Zivara\\\""));
  EXPECT_EQ(invoke(main, "plugin:menu|new"), quoted("Command plugin:menu|new not supported by this shell"));
  EXPECT_EQ(invoke(main, "plugin:app|exit"), quoted("Command plugin:app|exit not allowed by ACL"));

  // A frame below the top one has no bridge; calling the handler itself is refused.
  const auto frame = js(main,
                        "const r = await document.getElementById('frame').contentWindow.frameResult;"
                        "return [r.ok, r.error];");
  EXPECT_EQ(frame.value, R"([false,"Command list_saved_bookmarks not allowed by ACL"])");

  // A window outside the grant reaches the application's commands but no built-in one.
  WebKitWebView* other = open("remote-1");
  ASSERT_TRUE(other);
  EXPECT_EQ(invoke(other, "list_saved_bookmarks"),
            quoted("UNAVAILABLE: command list_saved_bookmarks is not available in this build"));
  EXPECT_EQ(invoke(other, "plugin:window|title"), quoted("Command plugin:window|title not allowed by ACL"));

  // A page that is not ours reaches nothing.
  PageServer server(
      "<!doctype html><script>addEventListener('load', () => "
      "window.webkit.messageHandlers.ready.postMessage(1))</script><p>remote</p>");
  ASSERT_NE(server.port(), 0);
  WebKitWebView* remote = open("settings-2", "http://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(remote);
  EXPECT_EQ(invoke(remote, "scan_lan_hosts"), quoted("Command scan_lan_hosts not allowed by ACL"));
  EXPECT_EQ(invoke(remote, "plugin:window|title"), quoted("Command plugin:window|title not allowed by ACL"));
}

TEST_F(ShellTest, AnswersAsJsonBytesAndErrors) {
  app_->dispatcher().manage_state(std::make_shared<int>(0));
  ASSERT_TRUE(app_->dispatcher().set_body("poll_zivara_frame", ipc::SyncBody([](ipc::Call& c) {
                                            if (*c.args.get<std::uint64_t>(1) == 0) return ipc::Answer::raw({});
                                            return ipc::Answer::raw({1, 2, 3, 250});
                                          })));
  ASSERT_TRUE(app_->dispatcher().set_body(
      "list_saved_bookmarks", ipc::SyncBody([](ipc::Call&) { return ipc::Answer::json(R"([{"host_id":"h"}])"); })));
  WebKitWebView* main = open("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(js(main,
               "const b = await __WEVI__.invokeBytes('poll_zivara_frame', {hostId: 'h', lastSeq: 7});"
               "return [b instanceof Uint8Array, Array.from(b)];")
                .value,
            "[true,[1,2,3,250]]");
  EXPECT_EQ(
      js(main, "return (await __WEVI__.invokeBytes('poll_zivara_frame', {hostId: 'h', lastSeq: 0})).length;").value,
      "0");
  EXPECT_EQ(invoke(main, "list_saved_bookmarks"), quoted(R"(ok:[{\"host_id\":\"h\"}])"));
  EXPECT_EQ(js(main, "return await __WEVI__.invokeBytes('list_saved_bookmarks', new Uint8Array([9]));").value,
            R"([{"host_id":"h"}])");
  EXPECT_EQ(js(main,
               "try { await __WEVI__.invokeBytes('send_zivara_text', new Uint8Array([1])); }"
               "catch (e) { return e; }")
                .value,
            quoted("invalid args `hostId` for command `send_zivara_text`: command send_zivara_text expected a value "
                   "for key hostId but the IPC call used a bytes payload"));
  EXPECT_EQ(invoke(main, "send_zivara_text", "{text: 'x'}"),
            quoted("invalid args `hostId` for command `send_zivara_text`: command send_zivara_text missing required "
                   "key hostId"));
  EXPECT_EQ(js(main,
               "try { await __WEVI__.invokeBytes('no_such_command_here', new Uint8Array([1])); }"
               "catch (e) { return e; }")
                .value,
            quoted("Command no_such_command_here not found"));
}

TEST_F(ShellTest, AsyncAnswersMayOvertakeAndSyncOnesKeepTheirOrder) {
  app_->dispatcher().manage_state(std::make_shared<int>(0));
  auto gate = std::make_shared<wevi_test::ReleaseGate>(runtime_.executor());
  ASSERT_TRUE(app_->dispatcher().set_body("poll_desktop_qr_login",
                                          ipc::AsyncBody([gate](ipc::Call c) -> asio::awaitable<ipc::Answer> {
                                            const std::string id = *c.args.get<std::string>(0);
                                            if (id == "first")
                                              co_await gate->wait();
                                            else
                                              gate->release();
                                            co_return ipc::Answer::json("\"" + id + "\"");
                                          })));
  std::vector<std::string> kinds;
  ASSERT_TRUE(app_->dispatcher().set_body("trigger_mobile_haptic", ipc::SyncBody([&](ipc::Call& c) {
                                            kinds.push_back(*c.args.get<std::string>(0));
                                            return ipc::Answer::null();
                                          })));
  WebKitWebView* main = open("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(js(main,
               "const order = [];"
               "const a = __WEVI__.invoke('poll_desktop_qr_login', {qrId: 'first'}).then(v => order.push(v));"
               "const b = __WEVI__.invoke('poll_desktop_qr_login', {qrId: 'second'}).then(v => order.push(v));"
               "await Promise.all([a, b]); return order;")
                .value,
            R"(["second","first"])");
  EXPECT_EQ(js(main,
               "const order = [];"
               "const all = ['a', 'b', 'c', 'd'].map(k => "
               "  __WEVI__.invoke('trigger_mobile_haptic', {kind: k}).then(() => order.push(k)));"
               "await Promise.all(all); return order;")
                .value,
            R"(["a","b","c","d"])");
  EXPECT_EQ(kinds, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(ShellTest, EventsReachEveryWindow) {
  WebKitWebView* main = open("main");
  WebKitWebView* settings = open("settings-1");
  ASSERT_TRUE(main && settings);
  for (WebKitWebView* v : {main, settings})
    js(v, "window.got = []; __WEVI__.listen('ping', e => window.got.push(e.payload)); return 0;");
  app_->emit("ping", R"({"n":1})");
  const auto both = [&](const std::string& want) {
    return spin_until(
        [&] {
          return js(main, "return window.got;").value == want && js(settings, "return window.got;").value == want;
        },
        10s);
  };
  EXPECT_TRUE(both(R"([{"n":1}])")) << js(main, "return window.got;").value;
  // A page emits to all windows, and to one.
  EXPECT_EQ(invoke(settings, "plugin:event|emit", "{event: 'ping', payload: 2}"), quoted("ok:null"));
  EXPECT_TRUE(both(R"([{"n":1},2])"));
  EXPECT_EQ(invoke(main, "plugin:event|emit_to", "{target: {label: 'settings-1'}, event: 'ping', payload: 3}"),
            quoted("ok:null"));
  EXPECT_TRUE(spin_until([&] { return js(settings, "return window.got;").value == R"([{"n":1},2,3])"; }, 10s));
  EXPECT_EQ(js(main, "return window.got;").value, R"([{"n":1},2])");
}

TEST_F(ShellTest, WindowCommandsFromAPageTakeTheirValuesAndTargetWindows) {
  WebKitWebView* main = open("main");
  WebKitWebView* settings = open("settings-1");
  ASSERT_TRUE(main && settings);
  EXPECT_EQ(invoke(settings, "plugin:window|get_all_windows"), quoted(R"(ok:[\"main\",\"settings-1\"])"));

  EXPECT_EQ(invoke(main, "plugin:window|set_size", "{value: {width: 800, height: 600}}"), quoted("ok:null"));
  EXPECT_TRUE(spin_until(
      [&] { return invoke(main, "plugin:window|inner_size") == quoted(R"(ok:{\"height\":600,\"width\":800})"); }, 10s))
      << invoke(main, "plugin:window|inner_size");
  EXPECT_EQ(invoke(main, "plugin:window|set_position", "{label: 'settings-1', value: {x: 40, y: 50}}"),
            quoted("ok:null"));
  EXPECT_TRUE(spin_until(
      [&] {
        const auto r = app_->outer_rect("settings-1");
        return r && r->x == 40 && r->y == 50;
      },
      10s));

  const struct {
    std::string command, args, error;
  } refused[] = {
      {"set_size", "{value: {width: 800}}", R"(set_size takes {\"value\":{\"width\":W,\"height\":H}})"},
      {"set_size", "{value: [800, 600]}", R"(set_size takes {\"value\":{\"width\":W,\"height\":H}})"},
      {"set_position", "{value: {x: 'a', y: 1}}", R"(set_position takes {\"value\":{\"x\":X,\"y\":Y}})"},
      {"set_position", "{label: 'settings-9', value: {x: 1, y: 1}}", "window not found: settings-9"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(invoke(main, "plugin:window|" + r.command, r.args), quoted(r.error)) << r.args;
}

TEST_F(ShellTest, AnInvokeWhoseWindowClosesFirstIsStillAnsweredOnce) {
  app_->dispatcher().manage_state(std::make_shared<int>(0));
  auto gate = std::make_shared<wevi_test::ReleaseGate>(runtime_.executor());
  std::atomic<int> started{0};
  ASSERT_TRUE(app_->dispatcher().set_body("poll_desktop_qr_login",
                                          ipc::AsyncBody([gate, &started](ipc::Call) -> asio::awaitable<ipc::Answer> {
                                            ++started;
                                            co_await gate->wait();
                                            co_return ipc::Answer::null();
                                          })));
  WebKitWebView* view = open("settings-3");
  ASSERT_TRUE(view);
  webkit_web_view_evaluate_javascript(view, "__WEVI__.invoke('poll_desktop_qr_login', {qrId: 'q'})", -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(spin_until([&] { return started == 1 && app_->dispatcher().in_flight() == 1; }, 10s));
  EXPECT_TRUE(app_->close("settings-3"));
  gate->release();
  EXPECT_TRUE(spin_until([&] { return app_->dispatcher().in_flight() == 0; }, 10s));
  spin_until([] { return !g_main_context_pending(nullptr); }, 2s);  // the dropped answer's hop to the main thread
}

}  // namespace shell_test
