// Input packets and key-combo texts into the host backend over a recording
// desktop (memory-file uinput devices, no programs, no display server). Each
// record is a selector byte, a length byte and that many bytes: an even
// selector sends them as an input packet, an odd one as a combo text. No
// crash; the held keys never outnumber the presses, and a release-all (packet
// or combo) leaves none held.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/agent_host/backend.hpp"
#include "support/fuzz_target.hpp"
#include "support/recording_desktop.hpp"

namespace fuzz_agent_input {

namespace ah = wevi_zivara_app_lib::agent_host;
using Packet = wevi_proto::wire::WrpInputPacket;

namespace {

struct Host {
  wevi_test::TempDir data;
  wevi_test::RecordingDesktop rec;
  std::shared_ptr<ah::LocalAgentHostBackend> backend;
  Host() {
    ah::AgentHostOptions o = rec.host_options();
    backend = ah::LocalAgentHostBackend::create("fuzz-host", "Fuzz", "linux", data.path() / "staging", std::nullopt,
                                                std::move(o));
    backend->shield_paused = false;
  }
};

Host& host() {
  static Host* h = new Host();  // kept for the process: its platform threads outlive every input
  return *h;
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_agent_input)(const std::uint8_t* data, std::size_t size) {
  Host& h = host();
  auto& b = *h.backend;
  std::size_t presses = 0;
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::uint8_t selector = data[at];
    const std::size_t len = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::uint8_t* body = data + at + 2;
    at += 2 + len;
    bool released = false;
    if (selector % 2 == 0) {
      auto packet = Packet::decode(wevi_proto::wire::ByteView(body, len));
      if (!packet) continue;
      if (const auto* k = packet->get<Packet::HidKey>(); k && k->pressed) ++presses;
      released = packet->get<Packet::ReleaseAll>() != nullptr;
      (void)b.dispatch_input("display-0", *packet);
    } else {
      const std::string_view text(reinterpret_cast<const char*>(body), len);
      const auto r = b.send_key_combo("display-0", text);
      released = r && *r == "released all modifiers";
    }
    if (b.held_input_count() > presses) std::abort();
    if (released && b.held_input_count() != 0) std::abort();
  }
  b.release_all_held_desktop_inputs_with_force(true);
  if (b.held_input_count() != 0) std::abort();
  h.rec.forget();
  return 0;
}

}  // namespace fuzz_agent_input
