#include "zivara/cloud/agent/relay_measure_hooks.hpp"

#include <utility>

#include "zivara/rt/guarded.hpp"

namespace wevi_zivara::cloud {

namespace {

rt::Guarded<RelayMeasureHooks>& hooks() {
  static auto* h = new rt::Guarded<RelayMeasureHooks>("RELAY_MEASURE_HOOKS");
  return *h;
}

RelayMeasureHooks installed() {
  auto h = hooks().read([](const RelayMeasureHooks& v) { return v; });
  return h ? std::move(*h) : RelayMeasureHooks{};
}

}  // namespace

void install_relay_measure_hooks(RelayMeasureHooks h) {
  (void)hooks().with([&h](RelayMeasureHooks& v) { v = std::move(h); });
}

void warm_official_relay_rtts_hook(const CloudClient& client, std::string_view access_token) {
  if (auto f = installed().warm_official_relay_rtts) f(client, access_token);
}

void clear_relay_measurements_hook() {
  if (auto f = installed().clear_relay_measurements) f();
}

}  // namespace wevi_zivara::cloud
