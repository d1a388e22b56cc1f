// One invoke of any command with any payload: the first byte picks the row
// (or, at 0xff, a name taken from the input up to a newline), the second
// whether the rest is JSON text or raw bytes. Every row has a recording
// body; the invoke is answered exactly once, and a body only ever sees as
// many arguments as its row declares.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <asio/io_context.hpp>

#include "app/ipc/dispatcher.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_ipc_decode {

namespace ipc = wevi_zivara_app_lib::ipc;

struct Harness {
  asio::io_context io;
  ipc::Dispatcher dispatcher{io.get_executor()};
  Harness() {
    dispatcher.manage_state(std::make_shared<int>(0));
    for (const auto& row : ipc::command_table()) {
      const bool set =
          row.mode == ipc::Mode::Sync
              ? dispatcher.set_body(row.name, ipc::SyncBody([](ipc::Call& c) { return check(c); }))
              : dispatcher.set_body(
                    row.name, ipc::AsyncBody([](ipc::Call c) -> asio::awaitable<ipc::Answer> { co_return check(c); }));
      if (!set) std::abort();
    }
  }
  static ipc::Answer check(const ipc::Call& c) {
    if (c.args.size() != c.command->args.size()) std::abort();
    for (std::size_t i = 0; i < c.args.size(); ++i)
      if (!c.command->args[i].optional && !c.args.present(i)) std::abort();
    return ipc::Answer::null();
  }
};

WEVI_FUZZ_TARGET(fuzz_ipc_decode)(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  int answers = 0;  // outlives the invoke, whose reply answers when dropped unanswered
  ipc::Invoke invoke;
  if (data[0] == 0xff) {
    const auto nl = rest.find('\n');
    invoke.command = std::string(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  } else {
    invoke.command = std::string(ipc::command_table()[data[0] % ipc::command_table().size()].name);
  }
  invoke.payload =
      (data[1] & 1) ? ipc::Payload::from_bytes({rest.begin(), rest.end()}) : ipc::Payload::from_json(std::string(rest));
  invoke.window = ipc::CallingWindow{"main"};
  invoke.reply = ipc::Reply([&answers](ipc::Answer) { ++answers; });
  const bool known = ipc::find_command(invoke.command).has_value();
  const bool taken = h.dispatcher.dispatch(invoke);  // moves an async invoke into its task
  h.io.run();
  h.io.restart();
  if (taken != known) std::abort();
  if (taken && answers != 1) std::abort();
  if (!taken && (answers != 0 || !invoke.reply.pending())) std::abort();
  return 0;
}

}  // namespace fuzz_ipc_decode
