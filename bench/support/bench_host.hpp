// Our host session server on 127.0.0.1:0 over the tests' fake backend, for the
// benchmarks that measure against a real host. Destruction stops the
// listener and waits until it has let go of the backend.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/host/fake_backend.hpp"
#include "support/peers.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/server/listener.hpp"

namespace wevi_bench {

inline wevi_proto::ZivaraTargetSummary online_desktop(std::string id) {
  wevi_proto::ZivaraTargetSummary t;
  t.id = std::move(id);
  t.name = "Desktop";
  t.status = "online";
  return t;
}

// The tests' fake with the request the benchmarks repeat answered directly:
// through gmock each call takes gmock's global mutex and searches the
// expectations, which no product backend does.
class BenchBackend : public wevi_test::host::NiceFakeHostBackend {
 public:
  using NiceFakeHostBackend::NiceFakeHostBackend;
  std::vector<wevi_proto::ZivaraTargetSummary> list_targets() override { return stored_targets(); }
};

struct BenchHost {
  using Backend = BenchBackend;
  std::shared_ptr<Backend> backend;
  std::optional<wevi_zivara::rt::WatchSender<bool>> stop;
  std::uint16_t port = 0;

  BenchHost(const char* name, std::vector<wevi_proto::ZivaraTargetSummary> targets)
      : backend(std::make_shared<Backend>(name)) {
    testing::Mock::AllowLeak(backend.get());
    backend->set_targets(std::move(targets));
    auto [tx, rx] = wevi_zivara::rt::make_watch<bool>(false);
    stop.emplace(std::move(tx));
    port = *wevi_zivara::server::spawn_wrp_host_server("127.0.0.1:0", backend, rx);
  }
  ~BenchHost() {
    stop->send(true);
    // The accept loop and its sessions drop their backend handles once they
    // see the stop. Waiting for that leaves the last handle here: the fake, a
    // gmock object, is otherwise destroyed on the listener's thread, which a
    // static host's exit does not wait for, after gmock's registry is gone.
    wevi_test::wait_until([&] { return backend.use_count() == 1; }, std::chrono::seconds(30));
  }
};

}  // namespace wevi_bench
