// The single sign-on's wake-up listener, the loopback port the browser's page calls
// once the user is done, on a real loopback connection: any bytes as the request,
// then the end of the sending side. Every request gets the whole fixed answer, then
// the end of the connection, and brings the window forward once.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "app/commands/account/wakeup_listener.hpp"
#include "support/fuzz_target.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/rt/watch.hpp"

namespace fuzz_wakeup_listener {

using asio::ip::tcp;
namespace cmd = wevi_zivara_app_lib::commands;

// One listener serves the whole run: it is spawned on io but makes progress only while the target
// below runs that context, so focused needs no lock. The callback holds this, so the harness must
// stay at one address while the listener lives.
struct Harness {
  asio::io_context io;
  tcp::endpoint at;
  int focused = 0;
  std::optional<wevi_zivara::rt::WatchSender<bool>> cancel;
  Harness() {
    tcp::acceptor listener(io);
    std::error_code ec;
    wevi_zivara::rt::open_cloexec(listener, tcp::v4(), ec);
    // Port 0 lets the system pick a free port; the real one is known only after the bind, and at
    // keeps it for every later connection.
    if (!ec) listener.bind({asio::ip::address_v4::loopback(), 0}, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) at = listener.local_endpoint(ec);
    if (ec) std::abort();
    auto [tx, rx] = wevi_zivara::rt::make_watch<bool>(false);
    // The sending half stays here so that the channel keeps its sender for as long as the listener
    // runs.
    cancel.emplace(std::move(tx));
    cmd::spawn_desktop_wakeup_listener(io.get_executor(), std::move(listener), std::move(rx), std::chrono::hours(24),
                                       [this] { ++focused; });
  }
};

WEVI_FUZZ_INITIALIZE(fuzz_wakeup_listener)(int* argc, char*** argv) {
  return wevi_fuzz::keeps_state_across_inputs(argc, argv);
}

WEVI_FUZZ_TARGET(fuzz_wakeup_listener)(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  // The counter carries over between inputs, so only its growth during this call says anything.
  const int focused_before = h.focused;
  const std::string request(reinterpret_cast<const char*>(data), size);
  std::string answer;
  std::error_code ended;
  bool done = false;
  tcp::socket socket(h.io);
  asio::co_spawn(
      h.io,
      [&]() -> asio::awaitable<void> {
        auto [connect_ec] = co_await socket.async_connect(h.at, wevi_zivara::rt::kAsTuple);
        if (connect_ec) std::abort();
        auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), wevi_zivara::rt::kAsTuple);
        if (write_ec) std::abort();
        // Closing only the sending side marks the end of a request of any shape, even an empty
        // one, and still lets the answer come in.
        socket.shutdown(tcp::socket::shutdown_send);
        // With no completion condition this reads until an error, so eof is the expected result
        // and answer then holds every byte received.
        auto [read_ec, read] =
            co_await asio::async_read(socket, asio::dynamic_buffer(answer), wevi_zivara::rt::kAsTuple);
        ended = read_ec;
        done = true;
      },
      asio::detached);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The answer and the callback may finish in either order, so both are awaited. The coroutine
  // refers to locals of this call, which therefore returns only once done is set; running out of
  // time ends in an abort.
  while ((!done || h.focused == focused_before) && std::chrono::steady_clock::now() < until) {
    // A context that ran out of work stays stopped, and run_for would return at once without this.
    h.io.restart();
    h.io.run_for(std::chrono::milliseconds(5));
  }
  if (!done || ended != asio::error::eof || answer != cmd::kWakeupAnswer) std::abort();
  if (h.focused != focused_before + 1) std::abort();
  return 0;
}

}  // namespace fuzz_wakeup_listener
