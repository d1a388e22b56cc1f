// One session command with any arguments: the first byte picks the command from the case
// table, the second how the host answers each request (action_ok, an error, clipboard
// text), the rest is the JSON payload ({"hostId":"h",...} reaches the one registered
// client, which has no transport: the harness takes its requests and answers them). The
// local path arguments of the file commands are kept inside a folder of the harness. Every
// invoke is answered exactly once, with JSON text that parses, an error text, or bytes
// (only the frame poll answers bytes).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/commands/adapters.hpp"
#include "app/commands/session/file_commands.hpp"
#include "app/commands/session/forward_commands.hpp"
#include "app/commands/session/remote_file_commands.hpp"
#include "app/commands/session/stream_commands.hpp"
#include "app/commands/session/terminal_target_install.hpp"
#include "proto/event/message.hpp"
#include "proto/event/screen_events.hpp"
#include "proto/request/request.hpp"
#include "support/fuzz_target.hpp"
#include "zivara/client/client.hpp"

namespace fuzz_session_command_args {

namespace ipc = wevi_zivara_app_lib::ipc;
namespace cmd = wevi_zivara_app_lib::commands;
namespace cl = wevi_zivara::client;
using wevi_zivara_app_lib::ZivaraAppState;

// Each group of session commands adds its own, at the end: a seed's first byte is its
// command's place here.
constexpr std::string_view kCommands[] = {
    // streams, frames and live metadata
    "subscribe_zivara_stream",
    "unsubscribe_zivara_stream",
    "close_current_zivara_window",
    "set_zivara_stream_quality",
    "set_zivara_cursor_capture",
    "request_zivara_keyframe",
    "issue_zivara_frame_ws_ticket",
    "poll_zivara_frame",
    "poll_zivara_live_meta",
    "send_zivara_video_ack",
    // input
    "send_zivara_pointer",
    "send_zivara_wheel",
    "send_zivara_gamepad",
    "send_zivara_nav",
    "send_zivara_hid_key",
    "send_zivara_text",
    "send_zivara_multitouch",
    "send_zivara_domain_event",
    "send_zivara_key_combo",
    "release_zivara_modifiers",
    // clipboards
    "write_local_clipboard_text",
    "read_local_clipboard_text",
    "set_zivara_clipboard",
    "get_zivara_clipboard",
    "set_zivara_auto_clipboard",
    // terminals, commands, pasted images, targets, QR frames, keymaps
    "open_zivara_terminal",
    "attach_zivara_terminal",
    "close_zivara_terminal",
    "list_zivara_terminals",
    "write_zivara_terminal",
    "resize_zivara_terminal",
    "signal_zivara_terminal",
    "poll_zivara_terminal_output",
    "exec_zivara_command",
    "paste_image_to_zivara_terminal",
    "refresh_host_targets",
    "get_zivara_system_telemetry",
    "list_zivara_display_modes",
    "launch_zivara_app",
    "control_zivara_target",
    "decode_qr_rgba_frame",
    "get_builtin_keymap_profile",
    // local files, transfers and packages
    "list_local_files",
    "create_local_dir",
    "delete_local_file",
    "pull_zivara_file_to_local",
    "push_local_file_to_zivara",
    "inspect_local_package",
    "install_local_package_to_zivara",
    "stage_local_package_chunk",
    "take_pending_package_paths",
    "cancel_zivara_file_transfer",
    "list_zivara_files",
    "create_zivara_dir",
    "delete_zivara_file",
    // port forwards and the OAuth redirect bridge
    "list_zivara_port_forwards",
    "open_zivara_port_forward",
    "close_zivara_port_forward",
    "bridge_zivara_oauth_callback",
    // the host's display sizes and virtual displays
    "set_zivara_display_resolution",
    "create_zivara_virtual_display",
    "remove_zivara_virtual_display",
};

// The commands that act on this computer's files, and their path arguments.
constexpr std::string_view kFileCommands[] = {
    "list_local_files",
    "create_local_dir",
    "delete_local_file",
    "pull_zivara_file_to_local",
    "push_local_file_to_zivara",
    "inspect_local_package",
    "install_local_package_to_zivara",
};
constexpr std::string_view kLocalPathKeys[] = {"path", "filePath", "packagePath", "localDir"};

// Windows that come and go as the commands close them; work runs at once.
class Windows final : public wevi_zivara_app_lib::WindowControl {
 public:
  void post(std::function<void()> work) override { work(); }
  void close_window(std::string_view) override {}
  bool window_exists(std::string_view label) override { return label == "main"; }
  std::optional<bool> window_visible(std::string_view) override { return true; }
};

struct Harness {
  Harness() {
    std::filesystem::create_directories(dir);
    wevi_zivara_app_lib::AppStateOptions options;
    options.host_options.lan_discovery = false;
    state = ZivaraAppState::with_data_dir_opts(dir, false, options);
    dispatcher.manage_state(state);
    cmd::SessionEnv env;
    env.runtime = io.get_executor();
    env.windows = std::make_shared<Windows>();
    // No display session: the clipboard programs are never started.
    env.desktop = &desktop;
    // The file commands' default folders are the home's: one of the harness's own.
    std::filesystem::create_directories(sandbox);
    ::setenv("HOME", sandbox.c_str(), 1);
    if (!cmd::install_state_adapters(dispatcher, {io.get_executor(), nullptr, nullptr}) ||
        !cmd::install_session_file_commands(dispatcher, env) || !cmd::install_session_forward_commands(dispatcher) ||
        !cmd::install_session_remote_file_commands(dispatcher) ||
        !cmd::install_session_stream_commands(dispatcher, std::move(env)) ||
        !cmd::install_session_terminal_target_commands(dispatcher))
      std::abort();
  }
  // The payload with every local path argument moved into the sandbox (its "", "." and
  // ".." parts dropped), so that no input creates, deletes or reads files elsewhere;
  // none when the payload does not parse.
  std::optional<std::string> confined(std::string_view payload) const {
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    if (!j.is_object()) return j.dump();
    for (const auto key : kLocalPathKeys) {
      const auto it = j.find(key);
      if (it == j.end() || !it->is_string()) continue;
      std::filesystem::path inside = sandbox;
      for (const auto& part : std::filesystem::path(it->get<std::string>()))
        if (part != "" && part != "." && part != ".." && part != "/") inside /= part;
      *it = inside.string();
    }
    return j.dump();
  }
  ~Harness() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A fresh client for host "h" (the last input may have ended or removed it).
  void register_client() {
    auto [ptx, prx] = wevi_zivara::rt::make_unbounded_queue<cl::OutboundItem>(io.get_executor());
    auto [rtx, rrx] = wevi_zivara::rt::make_unbounded_queue<cl::OutboundItem>(io.get_executor());
    packets.emplace(std::move(prx));
    requests.emplace(std::move(rrx));
    cl::ClientIdentity id;
    id.host_id = "h";
    id.host_platform = "linux";
    client = std::make_shared<cl::WrpZivaraClient>(std::move(id), std::vector<wevi_proto::ZivaraTargetSummary>{},
                                                   std::move(ptx), std::move(rtx),
                                                   wevi_zivara::rt::make_watch<bool>(false).first);
    state->clients->insert("h", client);
  }
  // Answers every request the client queued, in the way the input chose.
  void answer_requests(std::uint8_t how) {
    while (auto item = requests->try_pop()) {
      const auto* j = std::get_if<cl::OutboundItem::Json>(&item->v);
      if (!j) continue;
      const auto number = wevi_proto::scan_request_id(j->text);
      wevi_proto::WrpRpcMessage reply =
          how % 3 == 0   ? wevi_proto::WrpRpcMessage(wevi_proto::event::ActionOk{"fuzz", "done"})
          : how % 3 == 1 ? wevi_proto::WrpRpcMessage(wevi_proto::event::Error{"FUZZ", "refused"})
                         : wevi_proto::WrpRpcMessage(wevi_proto::event::ClipboardData{"t", "text"});
      client->route_inbound_json(wevi_proto::serialize_rpc_reply(reply, number));
    }
    while (packets->try_pop()) {
    }
  }

  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("fuzz_session_command_args." + std::to_string(::getpid()));
  std::filesystem::path sandbox = dir / "files";
  asio::io_context io;
  wevi_zivara_app_lib::desktop_host::platform::LinuxDesktop desktop{{}};
  std::shared_ptr<ZivaraAppState> state;
  ipc::Dispatcher dispatcher{io.get_executor()};
  std::optional<wevi_zivara::rt::QueueReceiver<cl::OutboundItem>> packets, requests;
  std::shared_ptr<cl::WrpZivaraClient> client;
};

WEVI_FUZZ_INITIALIZE(fuzz_session_command_args)(int* argc, char*** argv) {
  return wevi_fuzz::keeps_state_across_inputs(argc, argv);
}

WEVI_FUZZ_TARGET(fuzz_session_command_args)(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  if (size < 2) return 0;
  const std::string_view name = kCommands[data[0] % std::size(kCommands)];
  h.register_client();
  std::optional<ipc::Answer> answer;
  int answers = 0;
  ipc::Invoke invoke;
  invoke.command = std::string(name);
  std::string payload(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (std::ranges::find(kFileCommands, name) != std::end(kFileCommands)) {
    auto inside = h.confined(payload);
    if (!inside) return 0;
    payload = std::move(*inside);
  }
  invoke.payload = ipc::Payload::from_json(std::move(payload));
  invoke.window = ipc::CallingWindow{data[1] & 0x80 ? "zivara-vm-h-t-1" : "main"};
  invoke.reply = ipc::Reply([&](ipc::Answer a) {
    ++answers;
    answer = std::move(a);
  });
  if (!h.dispatcher.dispatch(invoke)) std::abort();
  // The clipboard commands finish on the blocking pool; everything else on this thread.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!answer && std::chrono::steady_clock::now() < until) {
    h.io.restart();
    h.io.run_for(std::chrono::milliseconds(1));
    h.answer_requests(data[1]);
  }
  if (answers != 1) std::abort();
  switch (answer->kind) {
    case ipc::Answer::Kind::Json:
      if (!nlohmann::json::accept(answer->text)) std::abort();
      break;
    case ipc::Answer::Kind::Bytes:
      if (name != "poll_zivara_frame") std::abort();
      break;
    case ipc::Answer::Kind::Error:
      if (answer->text.empty()) std::abort();
      break;
  }
  return 0;
}

}  // namespace fuzz_session_command_args
