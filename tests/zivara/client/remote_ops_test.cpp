// Every remote operation against a scripted host that records what it
// received: method and params on the wire, the accepted reply and the exact
// text for a reply of another kind, the time-out classes; terminals and
// their byte streams.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>

#include "apk/sha256/sha256.hpp"
#include "hostile_host.hpp"
#include "support/wait_until.hpp"
#include "zivara/client/transfers.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_test::client {
namespace {

namespace ev = wevi_proto::event;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

struct Received {
  std::string method;
  json params;
  std::optional<std::uint64_t> req_id;
  Bytes packet;  // a binary record instead
};
using Out = std::variant<std::string, Bytes>;  // a JSON text or a packet
using Responder = std::function<std::vector<Out>(const Received&)>;

// A scripted host that records every record and answers through the
// responder the test sets.
class RecordingHost {
 public:
  RecordingHost()
      : host_([this](HostSide& h) -> asio::awaitable<void> {
          // A host that never answers still pings, or the controller ends
          // the session after its read silence.
          if (keep_alive) asio::co_spawn(co_await asio::this_coro::executor, pinger(h), asio::detached);
          for (;;) {
            const std::string rec = co_await h.request();
            if (rec.empty()) co_return;
            Received r;
            if (rec[0] == '{') {
              auto j = json::parse(rec, nullptr, false);
              r.method = j.value("method", "");
              r.params = j.contains("params") ? j["params"] : json();
              r.req_id = wevi_proto::scan_request_id(rec);
            } else {
              r.packet.assign(rec.begin(), rec.end());
            }
            std::vector<Out> outs;
            {
              std::lock_guard lock(m_);
              seen_.push_back(r);
              if (respond_) outs = respond_(r);
            }
            for (const auto& o : outs) {
              if (const auto* t = std::get_if<std::string>(&o)) {
                const std::string text = *t;
                co_await h.json(text);
              } else {
                const Bytes p = std::get<Bytes>(o);
                co_await h.sealed(e2ee::kRecordKindPacket, p);
              }
            }
          }
        }) {}
  void respond(Responder r) {
    std::lock_guard lock(m_);
    respond_ = std::move(r);
  }
  std::vector<Received> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }
  std::vector<Received> take() {
    std::lock_guard lock(m_);
    return std::exchange(seen_, {});
  }
  HostileHost& host() { return host_; }
  // Set before the controller connects.
  static inline std::atomic<bool> keep_alive{false};

 private:
  static asio::awaitable<void> pinger(HostSide& h) {
    const std::vector<std::uint8_t> none;
    for (;;) {
      co_await wevi_zivara::rt::sleep_for(std::chrono::seconds(2));
      if (!co_await h.frame(ws::opcode::ping, none)) co_return;
    }
  }
  std::mutex m_;
  std::vector<Received> seen_;
  Responder respond_;
  HostileHost host_;
};

Out numbered(const wevi_proto::WrpRpcMessage& m, const Received& r) { return reply(m, r.req_id); }

using Summary = std::expected<std::string, std::string>;

// The result of an operation as a short text, so one table holds them all.
template <class T, class F>
asio::awaitable<Summary> summarize(asio::awaitable<std::expected<T, std::string>> op, F f) {
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  if constexpr (std::is_void_v<T>) {
    co_return std::string("done");
  } else {
    co_return f(*r);
  }
}
auto none = [](const auto&) { return std::string("done"); };

wevi_proto::ZivaraTerminalSummary term(const std::string& id, const std::string& title = "") {
  wevi_proto::ZivaraTerminalSummary t;
  t.term_id = id;
  if (!title.empty()) t.custom_title = title;
  return t;
}
std::string ids(const std::vector<wevi_proto::ZivaraTerminalSummary>& ts) {
  std::string s;
  for (const auto& t : ts) s += t.term_id + ";";
  return s;
}
std::string target_ids(const std::vector<wevi_proto::ZivaraTargetSummary>& ts) {
  std::string s;
  for (const auto& t : ts) s += t.id + ";";
  return s;
}

struct Row {
  std::string name;
  std::function<asio::awaitable<Summary>(cl::WrpZivaraClient&)> run;
  std::string method;
  json params;  // as the host must receive them
  std::uint64_t timeout_secs;
  wevi_proto::WrpRpcMessage accepted;
  std::string result;  // summary of the accepted reply's result
  std::string prefix;  // of the text for a reply of another kind
};

ev::TerminalAttached attached(std::uint16_t num, const std::string& id, std::string payload = "aGk=") {
  ev::TerminalAttached a;
  a.target_id = "desk";
  a.summary = term(id);
  a.term_num = num;
  a.hydrate_mode = "delta";
  a.payload_base64 = std::move(payload);
  return a;
}

std::vector<Row> rows() {
  using cl::WrpZivaraClient;
  ev::TerminalsSnapshot snap{"desk", {term("a"), term("b")}};
  ev::ThumbnailFrame thumb{"desk", 640, 360, "iVBORw0KGgo=", 0, 1080, 7, std::nullopt};
  ev::ExecCommandResult exec{"tag", 3, false, "out", "err", true, 12};
  ev::TerminalEnvironment env;
  env.target_id = "desk";
  env.mux_backend = "tmux";
  env.default_shell = "/bin/sh";
  return {
      {"open_terminal",
       [](WrpZivaraClient& c) {
         return summarize(
             c.open_terminal("desk", std::string("T"), std::nullopt, std::string("/tmp"), 80, 24, true, false),
             [](const cl::ZivaraTerminalAttachment& a) {
               return a.summary.term_id + "/" + std::to_string(a.term_num) + "/" + a.hydrate_mode + "/" +
                      std::string(a.initial_output.begin(), a.initial_output.end());
             });
       },
       "open_terminal",
       {{"target_id", "desk"},
        {"custom_title", "T"},
        {"cols", 80},
        {"rows", 24},
        {"cwd", "/tmp"},
        {"persistent", true},
        {"mcp_origin", false}},
       15,
       attached(4, "t4", " a G\nk=\t"),
       "t4/4/delta/hi",
       "unexpected open_terminal reply: "},
      {"attach_terminal",
       [](WrpZivaraClient& c) {
         return summarize(c.attach_terminal("desk", "t4", 100, 30, 77), [](const cl::ZivaraTerminalAttachment& a) {
           return a.summary.term_id + "/" + std::string(a.initial_output.begin(), a.initial_output.end());
         });
       },
       "attach_terminal",
       {{"target_id", "desk"}, {"term_id", "t4"}, {"cols", 100}, {"rows", 30}, {"known_offset", 77}},
       15,
       attached(4, "t4", "not base64!"),
       "t4/",
       "unexpected attach_terminal reply: "},
      {"list_terminals",
       [](WrpZivaraClient& c) { return summarize(c.list_terminals("desk"), ids); },
       "list_terminals",
       {{"target_id", "desk"}},
       10,
       snap,
       "a;b;",
       "unexpected list_terminals reply: "},
      {"close_terminal",
       [](WrpZivaraClient& c) { return summarize(c.close_terminal("desk", "a", true), ids); },
       "close_terminal",
       {{"target_id", "desk"}, {"term_id", "a"}, {"force_kill", true}},
       10,
       snap,
       "a;b;",
       "unexpected close_terminal reply: "},
      {"rename_terminal",
       [](WrpZivaraClient& c) { return summarize(c.rename_terminal("desk", "a", std::string("new")), ids); },
       "rename_terminal",
       {{"target_id", "desk"}, {"term_id", "a"}, {"custom_title", "new"}},
       10,
       snap,
       "a;b;",
       "unexpected rename_terminal reply: "},
      {"detach_terminal",
       [](WrpZivaraClient& c) { return summarize(c.detach_terminal("desk", "a"), ids); },
       "detach_terminal",
       {{"target_id", "desk"}, {"term_id", "a"}},
       10,
       snap,
       "a;b;",
       "unexpected detach_terminal reply: "},
      {"check_terminal_environment",
       [](WrpZivaraClient& c) {
         return summarize(c.check_terminal_environment("desk"),
                          [](const ev::TerminalEnvironment& e) { return e.mux_backend + "/" + e.default_shell; });
       },
       "check_terminal_environment",
       {{"target_id", "desk"}},
       10,
       env,
       "tmux//bin/sh",
       "unexpected check_terminal_environment reply: "},
      {"verify_terminal_access",
       [](WrpZivaraClient& c) {
         return summarize(c.verify_terminal_access("desk", "pw", true), [](const ev::TerminalAccessResult& a) {
           return std::to_string(a.verified) + "/" + std::to_string(a.attempts_used) + "/" + a.message;
         });
       },
       "verify_terminal_access",
       {{"target_id", "desk"}, {"credential", "pw"}, {"unlock_desktop", true}},
       12,
       ev::TerminalAccessResult{"desk", true, 1, 5, "ok"},
       "1/1/ok",
       "unexpected verify_terminal_access reply: "},
      {"open_local_terminal_co_view",
       [](WrpZivaraClient& c) { return summarize(c.open_local_terminal_co_view("desk", "a"), none); },
       "open_local_terminal_co_view",
       {{"target_id", "desk"}, {"term_id", "a"}},
       12,
       ev::ActionOk{"x", "y"},
       "done",
       "unexpected open_local_terminal_co_view reply: "},
      {"exec_command",
       [](WrpZivaraClient& c) {
         return summarize(
             c.exec_command("desk", "ls", std::nullopt, std::string("/"), 5000), [](const cl::ZivaraExecResult& r) {
               return std::to_string(r.exit_code.value_or(-1)) + "/" + r.stdout_text + "/" + r.stderr_text + "/" +
                      std::to_string(r.truncated) + "/" + std::to_string(r.duration_ms);
             });
       },
       "exec_command",
       {{"target_id", "desk"}, {"command", "ls"}, {"cwd", "/"}, {"timeout_ms", 5000}, {"mcp_origin", false}},
       13,
       exec,
       "3/out/err/1/12",
       "unexpected exec_command reply: "},
      {"list_files",
       [](WrpZivaraClient& c) {
         return summarize(c.list_files("desk", std::nullopt),
                          [](const wevi_proto::ZivaraFilesListing& l) { return l.current_path; });
       },
       "list_files",
       {{"target_id", "desk"}, {"path", nullptr}, {"mcp_origin", false}},
       15,
       ev::FilesList{"desk", "/home", std::nullopt, {}},
       "/home",
       "unexpected ListFiles reply: "},
      {"create_dir",
       [](WrpZivaraClient& c) { return summarize(c.create_dir_with_origin("desk", "d", true), none); },
       "create_dir",
       {{"target_id", "desk"}, {"path", "d"}, {"mcp_origin", true}},
       15,
       ev::ActionOk{"any", ""},
       "done",
       "unexpected CreateDir reply: "},
      {"delete_file",
       [](WrpZivaraClient& c) { return summarize(c.delete_file("desk", "f"), none); },
       "delete_file",
       {{"target_id", "desk"}, {"path", "f"}, {"mcp_origin", false}},
       15,
       ev::ActionOk{"other", "x"},
       "done",
       "unexpected DeleteFile reply: "},
      {"stat_file",
       [](WrpZivaraClient& c) {
         return summarize(c.stat_file_with_origin("desk", "missing", false), [](const auto& s) {
           return std::to_string(s.first) + "/" + std::to_string(s.second.has_value());
         });
       },
       "stat_file",
       {{"target_id", "desk"}, {"path", "missing"}, {"mcp_origin", false}},
       15,
       ev::FileStat{"desk", false, std::nullopt},
       "0/0",
       "unexpected StatFile reply: "},
      {"list_apps",
       [](WrpZivaraClient& c) {
         return summarize(c.list_apps("desk"), [](const auto& a) { return std::to_string(a.size()); });
       },
       "list_apps",
       {{"target_id", "desk"}},
       30,
       ev::AppsList{"desk", {}},
       "0",
       "unexpected response: "},
      {"refresh_targets", [](WrpZivaraClient& c) { return summarize(c.refresh_targets(), target_ids); }, "list_targets",
       nullptr, 10, ev::TargetsSnapshot{{target("t1"), target("t2")}}, "t1;t2;", "unexpected response: "},
      {"get_system_telemetry",
       [](WrpZivaraClient& c) { return summarize(c.get_system_telemetry("desk"), none); },
       "get_system_telemetry",
       {{"target_id", "desk"}},
       10,
       ev::SystemTelemetry{"desk", {}},
       "done",
       "unexpected telemetry reply: "},
      {"inspect_ui_tree",
       [](WrpZivaraClient& c) {
         return summarize(c.inspect_ui_tree("desk", 3, 50, true, false), [](const cl::ZivaraUiTree& t) {
           return t.root_window + "/" + std::to_string(t.nodes.size()) + "/" + std::to_string(t.truncated);
         });
       },
       "inspect_ui_tree",
       {{"target_id", "desk"}, {"max_depth", 3}, {"max_nodes", 50}, {"clickable_only", true}, {"mcp_origin", false}},
       8,
       ev::UiTreeSnapshot{"desk", "", 1920, 1080, {}, true},
       "/0/1",
       "unexpected InspectUiTree reply: "},
      {"list_display_modes",
       [](WrpZivaraClient& c) {
         return summarize(c.list_display_modes("desk"), [](const cl::ZivaraDisplayModes& m) {
           return std::to_string(m.current.width) + "x" + std::to_string(m.original.height);
         });
       },
       "list_display_modes",
       {{"target_id", "desk"}},
       6,
       ev::DisplayModes{"desk", {1280, 720}, {1920, 1080}, {}},
       "1280x1080",
       "unexpected display modes reply: "},
      {"capture_snapshot_png_ex",
       [](WrpZivaraClient& c) {
         return summarize(c.capture_snapshot_png_ex("desk", 320, std::nullopt, true),
                          [](const cl::ZivaraSnapshotPng& s) {
                            return std::to_string(s.source_width) + "x" + std::to_string(s.source_height) + "/" +
                                   std::to_string(s.frame_seq);
                          });
       },
       "capture_thumbnail",
       {{"target_id", "desk"}, {"max_width", 320}, {"mcp_origin", true}},
       8,
       thumb,
       "640x1080/7",
       "unexpected CaptureThumbnail reply: "},
      {"capture_thumbnail",
       [](WrpZivaraClient& c) { return summarize(c.capture_thumbnail("desk", 384), [](auto s) { return s; }); },
       "capture_thumbnail",
       {{"target_id", "desk"}, {"max_width", 384}, {"mcp_origin", false}},
       8,
       thumb,
       "data:image/png;base64,iVBORw0KGgo=",
       "unexpected CaptureThumbnail reply: "},
      {"get_clipboard",
       [](WrpZivaraClient& c) { return summarize(c.get_clipboard("desk"), [](auto s) { return s; }); },
       "get_clipboard",
       {{"target_id", "desk"}},
       5,
       ev::ClipboardData{"desk", "剪贴板"},
       "剪贴板",
       "unexpected GetClipboard reply: "},
      {"set_clipboard",
       [](WrpZivaraClient& c) { return summarize(c.set_clipboard("desk", "txt"), none); },
       "set_clipboard",
       {{"target_id", "desk"}, {"text", "txt"}},
       5,
       ev::ActionOk{"a", "b"},
       "done",
       "unexpected SetClipboard reply: "},
      {"set_display_resolution",
       [](WrpZivaraClient& c) {
         return summarize(c.set_display_resolution("desk", 1280, 720), [](auto s) { return "[" + s + "]"; });
       },
       "set_display_resolution",
       {{"target_id", "desk"}, {"width", 1280}, {"height", 720}},
       10,
       ev::ActionOk{"set_display_resolution", "1280x720"},
       "[1280x720]",
       "unexpected set display resolution reply: "},
      {"create_virtual_display",
       [](WrpZivaraClient& c) {
         return summarize(c.create_virtual_display(800, 600, 60, false, std::nullopt), target_ids);
       },
       "create_virtual_display",
       {{"width", 800}, {"height", 600}, {"refresh_rate", 60}, {"hi_dpi", false}},
       15,
       ev::TargetsSnapshot{{target("v1")}},
       "v1;",
       "unexpected create_virtual_display reply: "},
      {"remove_virtual_display",
       [](WrpZivaraClient& c) { return summarize(c.remove_virtual_display("v1"), target_ids); },
       "remove_virtual_display",
       {{"target_id", "v1"}},
       12,
       ev::TargetsSnapshot{{}},
       "",
       "unexpected remove_virtual_display reply: "},
      {"sign_out_host_account", [](WrpZivaraClient& c) { return summarize(c.sign_out_host_account(), none); },
       "sign_out_host_account", nullptr, 8, ev::ActionOk{"sign_out", ""}, "done", "unexpected signout reply: "},
  };
}

class RemoteOpsTest : public testing::Test {
 protected:
  void SetUp() override {
    RecordingHost::keep_alive = std::string_view(testing::UnitTest::GetInstance()->current_test_info()->name())
                                    .starts_with("EachOperationWaits");
    use_temp_pinned_hosts();
    cl::ConnectArgs a;
    a.address = host_.host().address();
    a.client_name = "c";
    a.client_platform = "linux";
    auto c = runtime_.run(cl::connect_with_account(a, cl::ConnectContext{}));
    ASSERT_TRUE(c.has_value()) << c.error();
    client_ = *c;
    host_.take();  // the hello
  }
  void TearDown() override {
    if (client_) client_->disconnect();
  }
  Summary run(const Row& row) { return runtime_.run(row.run(*client_)); }
  RecordingHost host_;
  ClientRuntime runtime_;
  std::shared_ptr<cl::WrpZivaraClient> client_;
};

TEST_F(RemoteOpsTest, EveryOperationSendsItsRequestAndTakesOnlyItsReply) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    // The accepted reply; set_display_resolution's host sends the new
    // target list first, numbered, as ours does.
    host_.respond([&](const Received& r) {
      std::vector<Out> out;
      if (row.method == "set_display_resolution") out.push_back(numbered(ev::TargetsSnapshot{{target("resized")}}, r));
      out.push_back(numbered(row.accepted, r));
      return out;
    });
    auto ok = run(row);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(*ok, row.result);
    auto seen = host_.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, row.method);
    json got = seen[0].params;
    if (row.method == "exec_command") {
      // A fresh tag per command: 32 lower-case hex digits, version 4.
      const std::string tag = got.value("req_tag", "");
      EXPECT_EQ(tag.size(), 32u);
      EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(tag.substr(12, 1), "4");
      got.erase("req_tag");
    }
    EXPECT_EQ(got, row.params) << got.dump();

    // Another kind of reply.
    const wevi_proto::WrpRpcMessage wrong =
        row.method == "stat_file" ? wevi_proto::WrpRpcMessage(ev::FilesList{"desk", "/", std::nullopt, {}})
                                  : wevi_proto::WrpRpcMessage(ev::FileStat{"desk", false, std::nullopt});
    host_.respond([&](const Received& r) { return std::vector<Out>{numbered(wrong, r)}; });
    auto bad = run(row);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), row.prefix + wrong.debug_text());

    // The host's error reaches the caller as call_rpc words it.
    host_.respond([&](const Received& r) { return std::vector<Out>{numbered(ev::Error{"denied", "not now"}, r)}; });
    auto err = run(row);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error(), "denied: not now");
    host_.take();
  }
}

TEST_F(RemoteOpsTest, EachOperationWaitsForItsTimeOutClass) {
  host_.respond([](const Received&) { return std::vector<Out>{}; });
  struct Timed {
    std::string name;
    std::uint64_t secs;
    std::future<std::pair<Summary, double>> f;
  };
  std::vector<Timed> all;
  for (const auto& row : rows()) {
    auto timed = [](asio::awaitable<Summary> op) -> asio::awaitable<std::pair<Summary, double>> {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = co_await std::move(op);
      co_return std::make_pair(std::move(r),
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    };
    auto op = row.run(*client_);
    all.push_back({row.name, row.timeout_secs, runtime_.start(timed(std::move(op)))});
  }
  for (auto& t : all) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(ready_within(t.f, std::chrono::seconds(90)));
    auto [r, secs] = t.f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), cl::text::kRpcTimedOut);
    EXPECT_GE(secs, static_cast<double>(t.secs) - 0.05);
    EXPECT_LT(secs, static_cast<double>(t.secs) + 4.0);
  }
}

// A runtime that ends with a call still waiting destroys that call's coroutine
// after its client has gone (the client was let go first, as a program's end
// may): the call's clean-up must not reach the client's table then.
TEST_F(RemoteOpsTest, CallWaitingWhenItsClientGoesEndsWithTheRuntimeCleanly) {
  host_.respond([](const Received&) { return std::vector<Out>{}; });
  auto waiting = runtime_.start(client_->list_terminals("desk"));
  ASSERT_TRUE(wevi_test::wait_until([&] { return !host_.seen().empty(); }));
  std::weak_ptr<cl::WrpZivaraClient> gone = client_;
  client_.reset();
  ASSERT_TRUE(wevi_test::wait_until([&] { return gone.expired(); }));
  EXPECT_NE(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
}

TEST(ExecWait, FollowsTheCommandsOwnTimeOut) {
  const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> table{
      {std::nullopt, 38}, {0, 10}, {2999, 10}, {3000, 11}, {60000, 68}, {302000, 310}, {UINT64_MAX, 310}};
  for (auto [ms, secs] : table) EXPECT_EQ(cl::exec_reply_wait_secs(ms), secs) << ms.value_or(0);
}

TEST_F(RemoteOpsTest, TerminalsFollowTheHostsListAndTheirBytes) {
  host_.respond([](const Received& r) -> std::vector<Out> {
    if (r.method == "open_terminal") return {numbered(attached(1, "a"), r)};
    if (r.method == "attach_terminal") {
      auto again = attached(2, "b");
      again.summary.custom_title = "second";
      return {numbered(again, r)};
    }
    if (r.method == "rename_terminal") {
      // The renamed one in its place, a new one last.
      return {numbered(ev::TerminalsSnapshot{"desk", {term("b", "renamed"), term("a"), term("c")}}, r)};
    }
    if (r.method == "detach_terminal") return {numbered(ev::ActionOk{"detach", ""}, r)};
    if (r.method == "close_terminal") return {numbered(ev::TerminalsSnapshot{"desk", {term("b", "renamed")}}, r)};
    if (r.method == "list_terminals") {
      // Output for terminal 1 at 100 (50 bytes) and 150 (20 bytes), its exit, then the list.
      return {wevi_proto::wire::encode_term_data(1, 100, Bytes(50, 'x')),
              wevi_proto::wire::encode_term_data(1, 150, Bytes(20, 'y')),
              reply(ev::TerminalExited{"desk", "a", 1, 0, "exited_ok"}, std::nullopt),
              numbered(ev::TerminalsSnapshot{"desk", {term("b", "renamed")}}, r)};
    }
    return {};
  });
  EXPECT_TRUE(client_->cached_terminals().empty());
  auto a = runtime_.run(client_->open_terminal("desk", std::nullopt, std::nullopt, std::nullopt, 80, 24, true, false));
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(ids(client_->cached_terminals()), "a;");
  auto b = runtime_.run(client_->attach_terminal("desk", "b", 80, 24, std::nullopt));
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(ids(client_->cached_terminals()), "a;b;");
  auto renamed = runtime_.run(client_->rename_terminal("desk", "b", std::string("renamed")));
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  EXPECT_EQ(ids(*renamed), "b;a;c;");
  EXPECT_EQ(client_->cached_terminals().at(0).custom_title, "renamed");
  auto detached = runtime_.run(client_->detach_terminal("desk", "c"));
  ASSERT_TRUE(detached.has_value()) << detached.error();
  EXPECT_EQ(ids(*detached), "b;a;c;");  // the cache as it stands
  auto closed = runtime_.run(client_->close_terminal("desk", "a", false));
  ASSERT_TRUE(closed.has_value()) << closed.error();
  EXPECT_EQ(ids(client_->cached_terminals()), "b;");
  // The open request carries no env.
  auto seen = host_.take();
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen[0].params.contains("env"));

  // 70,000 bytes of input leave as 32,768 + 32,768 + 4,464, each at offset 0.
  const Bytes input(70'000, 'k');
  ASSERT_TRUE(client_->send_terminal_input(1, input).has_value());
  ASSERT_TRUE(client_->send_terminal_resize(1, 100, 40, 0, 0).has_value());
  ASSERT_TRUE(client_->send_terminal_signal(1, wevi_proto::wire::TermSignalCode::Interrupt).has_value());
  ASSERT_TRUE(eventually([&] { return host_.seen().size() == 5; }));
  seen = host_.take();
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < 3; ++i) {
    auto d = wevi_proto::wire::decode_term_data(seen[i].packet);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->term_num, 1);
    EXPECT_EQ(d->offset, 0u);
    lengths.push_back(d->data.size());
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{32768, 32768, 4464}));
  EXPECT_EQ(seen[3].packet.size(), 11u);
  auto resize = wevi_proto::wire::TermResizePacket::decode(seen[3].packet);
  ASSERT_TRUE(resize.has_value());
  EXPECT_EQ(resize->cols, 100);
  EXPECT_EQ(seen[4].packet, (Bytes{0x23, 1, 0, 1}));

  // Nothing buffered: no acknowledgement.
  auto empty = client_->drain_terminal_output(1);
  EXPECT_FALSE(empty.acked_offset);
  EXPECT_TRUE(empty.data.empty());

  auto listed = runtime_.run(client_->list_terminals("desk"));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  host_.take();
  auto drained = client_->drain_terminal_output(1);
  ASSERT_TRUE(drained.acked_offset);
  EXPECT_EQ(*drained.acked_offset, 170u);
  EXPECT_EQ(std::string(drained.data.begin(), drained.data.end()), std::string(50, 'x') + std::string(20, 'y'));
  ASSERT_TRUE(drained.exit);
  EXPECT_EQ(drained.exit->exit_code, 0);
  EXPECT_EQ(drained.exit->reason, "exited_ok");
  ASSERT_TRUE(eventually([&] { return host_.seen().size() == 1; }));
  auto ack = wevi_proto::wire::TermAckPacket::decode(host_.take()[0].packet);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->term_num, 1);
  EXPECT_EQ(ack->offset, 170u);
  EXPECT_EQ(ack->window, 262144u);
  // The exit report goes to exactly one drain.
  EXPECT_FALSE(client_->drain_terminal_output(1).exit);

  client_->disconnect();
  EXPECT_EQ(client_->send_terminal_input(1, input).error(), "disconnected");
  EXPECT_EQ(client_->send_terminal_ack(1, 0, 1).error(), "disconnected");
}

// A host data packet with no data bytes is a chunk all the same: it is
// stored, and draining it acknowledges its offset.
TEST_F(RemoteOpsTest, EmptyOutputChunkIsStoredAndAcknowledged) {
  host_.respond([](const Received& r) -> std::vector<Out> {
    if (r.method == "open_terminal") return {numbered(attached(3, "e"), r)};
    if (r.method == "list_terminals")
      return {wevi_proto::wire::encode_term_data(3, 4096, {}), numbered(ev::TerminalsSnapshot{"desk", {term("e")}}, r)};
    return {};
  });
  auto opened =
      runtime_.run(client_->open_terminal("desk", std::nullopt, std::nullopt, std::nullopt, 80, 24, false, false));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto listed = runtime_.run(client_->list_terminals("desk"));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  host_.take();
  auto drained = client_->drain_terminal_output(3);
  ASSERT_TRUE(drained.acked_offset);
  EXPECT_EQ(*drained.acked_offset, 4096u);
  EXPECT_TRUE(drained.data.empty());
  ASSERT_TRUE(eventually([&] { return host_.seen().size() == 1; }));
  auto ack = wevi_proto::wire::TermAckPacket::decode(host_.take()[0].packet);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->term_num, 3);
  EXPECT_EQ(ack->offset, 4096u);
  EXPECT_EQ(ack->window, 262144u);
  EXPECT_FALSE(client_->drain_terminal_output(3).acked_offset);
}

TEST_F(RemoteOpsTest, ThumbnailOutsideTheStandardBase64AlphabetIsRefused) {
  // The data URL is rendered by the web view: only the standard alphabet
  // (with its padding) may pass, not the URL-safe one, white space or quotes.
  for (std::string png : {"iVBO-w0K", "iVBO_w0K", "iVBO w0K", "iVBO\nw0K", "iVBO\"w0K", "iVBO>w0K"}) {
    SCOPED_TRACE(png);
    host_.respond([&](const Received& r) {
      return std::vector<Out>{numbered(ev::ThumbnailFrame{"desk", 8, 8, png, 0, 0, 1, std::nullopt}, r)};
    });
    auto got = runtime_.run(client_->capture_thumbnail("desk", 384));
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), "invalid thumbnail PNG data from host");
  }
}

// Downloads from a host that does not play fair. The file that was there
// stays as it was, no ".part" file is left, and the host hears the close.
class HostileDownloadTest : public RemoteOpsTest {
 protected:
  void SetUp() override {
    RemoteOpsTest::SetUp();
    std::ofstream(dir_.path() / "doc.bin") << "the file that was there";
  }
  void expect_intact_and_closed() {
    std::ifstream in(dir_.path() / "doc.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the file that was there");
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      EXPECT_NE(e.path().extension(), ".part") << e.path();
    // Every download request named the one transfer, and the last one closed it.
    ASSERT_TRUE(eventually([&] {
      auto seen = host_.seen();
      return !seen.empty() && seen.back().method == "download_file_close";
    }));
    auto seen = host_.take();
    ASSERT_EQ(seen.front().method, "download_file_init");
    const auto id = seen.front().params.value("transfer_id", "");
    EXPECT_EQ(id.size(), 36u);
    for (const auto& r : seen) EXPECT_EQ(r.params.value("transfer_id", ""), id) << r.method;
  }
  // Answers the init with `total` bytes of 'x' and every chunk through `chunk`.
  void serve(std::uint64_t total, std::function<std::vector<Out>(const Received&)> chunk) {
    const std::string content(total, 'x');
    wevi_apk::sha256::Sha256 h;
    h.update(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    const std::string sha = std::move(h).finalize_hex();
    host_.respond([=](const Received& r) -> std::vector<Out> {
      const std::string id = r.params.value("transfer_id", "");
      if (r.method == "download_file_init") return {numbered(ev::DownloadReady{id, "doc.bin", total, sha}, r)};
      if (r.method == "download_file_chunk") return chunk(r);
      if (r.method == "download_file_close") return {numbered(ev::ActionOk{"download_close", id}, r)};
      return {};
    });
  }
  TempDir dir_;
};

TEST_F(HostileDownloadTest, ChunkLongerThanAskedFailsBeforeAnyByteIsKept) {
  // One byte more than asked: within the file for the first chunk of a long
  // one, past the announced end for a short one.
  for (std::uint64_t total : {10ull, 300'000ull}) {
    SCOPED_TRACE(total);
    serve(total, [](const Received& r) {
      const auto offset = r.params.value("offset", std::uint64_t{0});
      const auto length = r.params.value("length", std::uint64_t{0});
      const std::string data(length + 1, 'x');
      const auto b64 = ws::base64_encode(data);
      return std::vector<Out>{numbered(ev::DownloadChunk{r.params.value("transfer_id", ""), offset, false, b64}, r)};
    });
    auto got = runtime_.run(client_->download_zivara_file_to_dir("desk", "doc.bin", dir_.path().string()));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), cl::text::kChunkTooLong);
    expect_intact_and_closed();
  }
}

TEST_F(HostileDownloadTest, CancelledDownloadStillClosesTheTransfer) {
  serve(1'000'000, [](const Received&) { return std::vector<Out>{}; });  // chunks never answered
  asio::cancellation_signal cancel;
  auto strand = asio::make_strand(runtime_.executor());
  auto done = std::make_shared<std::promise<bool>>();
  auto op = client_->download_zivara_file_to_dir("desk", "doc.bin", dir_.path().string());
  asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(cancel.slot(), [done](std::exception_ptr e, auto) {
                   done->set_value(!!e);
                 }));
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : host_.seen())
      if (r.method == "download_file_chunk") return true;
    return false;
  }));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto f = done->get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(f.get()) << "the cancelled download ended as if it had finished";
  expect_intact_and_closed();
}

// A download limited to its first bytes: it asks for no byte past the limit,
// keeps exactly those bytes, closes the transfer, reports the host's size,
// and checks the digest only when the limit took in the whole file.
TEST_F(HostileDownloadTest, LimitedDownloadTakesOnlyTheFirstBytes) {
  const auto serve_x = [](const Received& r) {
    const auto offset = r.params.value("offset", std::uint64_t{0});
    const auto length = r.params.value("length", std::uint64_t{0});
    const auto b64 = ws::base64_encode(std::string(length, 'x'));
    return std::vector<Out>{numbered(ev::DownloadChunk{r.params.value("transfer_id", ""), offset, false, b64}, r)};
  };
  struct Case {
    std::uint64_t limit;
    std::uint64_t kept;
  } cases[] = {{0, 0},
               {1, 1},
               {300'000, 300'000},
               {1'000'000 - 1, 1'000'000 - 1},
               {1'000'000, 1'000'000},
               {5'000'000, 1'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    serve(1'000'000, serve_x);
    cl::DownloadArgs args{"desk", "doc.bin", (dir_.path() / "head").string(), std::nullopt, true, c.limit};
    auto got = runtime_.run(client_->download_zivara_file_unboxed(args));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->total_bytes, 1'000'000u) << "the host's size";
    std::ifstream in(got->local_path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(c.kept, 'x'));
    ASSERT_TRUE(eventually([&] {
      auto seen = host_.seen();
      return !seen.empty() && seen.back().method == "download_file_close";
    }));
    std::uint64_t asked = 0;
    for (const auto& r : host_.take()) {
      if (r.method == "download_file_init") {
        EXPECT_EQ(r.params.value("mcp_origin", false), true);
      }
      if (r.method != "download_file_chunk") continue;
      const auto offset = r.params.value("offset", std::uint64_t{0});
      const auto length = r.params.value("length", std::uint64_t{0});
      EXPECT_LE(offset + length, c.kept) << "no byte past the limit is asked for";
      asked += length;
    }
    EXPECT_EQ(asked, c.kept);
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "head"))
      EXPECT_NE(e.path().extension(), ".part") << e.path();
  }
  // A limit that takes in the whole file still checks its digest.
  serve(1'000, [](const Received& r) {
    const auto b64 = ws::base64_encode(std::string(999, 'x') + "y");
    return std::vector<Out>{numbered(ev::DownloadChunk{r.params.value("transfer_id", ""), 0, true, b64}, r)};
  });
  cl::DownloadArgs whole{"desk", "doc.bin", dir_.path().string(), std::nullopt, false, 1'000};
  auto got = runtime_.run(client_->download_zivara_file_unboxed(whole));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("SHA-256 mismatch")) << got.error();
  expect_intact_and_closed();
}

}  // namespace
}  // namespace wevi_test::client
