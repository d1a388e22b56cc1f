// A host session record over the fake backend, driven by the dispatcher
// directly (no network): for the authentication arms.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/request/request.hpp"
#include "server_fixture.hpp"
#include "support/io_loop.hpp"
#include "zivara/e2ee/channel_binding.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/server/auth.hpp"
#include "zivara/server/dispatch.hpp"
#include "zivara/server/session.hpp"
#include "zivara/server/session_state.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_test::host {

namespace srv = wevi_zivara::server;
namespace ev = wevi_proto::event;

inline wevi_zivara::e2ee::Transcript random_transcript() {
  wevi_zivara::e2ee::Transcript t{};
  wevi_zivara::vault::fill_random(t);
  return t;
}

class AuthFixture : public testing::Test {
 protected:
  AuthFixture() { reset_session(); }

  // A fresh session (new transcript) on the same host.
  void reset_session(std::optional<std::string> peer = "192.0.2.10") {
    session = std::make_unique<srv::HostSession>();
    session->session_id = srv::next_wrp_session_id();
    session->backend = backend;
    session->guard = guard;
    session->limits = limits;
    session->clock = &clock;
    if (peer) session->peer_ip = asio::ip::make_address(*peer);
    session->transcript = random_transcript();
  }

  wevi_proto::request::Hello hello(std::optional<std::string> pin, bool interactive = false) {
    wevi_proto::request::Hello h;
    h.client_id = "controller-7";
    h.client_name = " Alice's Laptop ";
    h.client_platform = " Linux ";
    h.interactive_auth = interactive;
    if (pin) h.pin_channel_binding_hex = wevi_zivara::e2ee::compute_pin_channel_binding(*session->transcript, *pin);
    h.controller_pubkey_hex = identity.public_key_hex();
    h.controller_transcript_sig_hex = *identity.sign_transcript(*session->transcript, h.client_id);
    return h;
  }
  srv::RpcOutcome say(const wevi_proto::request::Hello& h) { return srv::handle_hello(h, *session); }
  srv::RpcOutcome submit(std::optional<std::string> pin, std::optional<bool> trust = std::nullopt) {
    wevi_proto::request::SubmitAuth s;
    if (pin) s.pin_channel_binding_hex = wevi_zivara::e2ee::compute_pin_channel_binding(*session->transcript, *pin);
    s.trust_this_device = trust;
    return srv::handle_submit_auth(s, *session);
  }
  srv::RpcOutcome dispatch(const std::string& text) {
    return wevi_test::run_to_completion(srv::handle_rpc_text(std::nullopt, text, *session));
  }

  static const ev::Error* error_of(const srv::RpcOutcome& o) {
    return o.replies.size() == 1 ? o.replies[0].get<ev::Error>() : nullptr;
  }
  static const ev::Welcome* welcome_of(const srv::RpcOutcome& o) {
    return o.replies.size() == 1 ? o.replies[0].get<ev::Welcome>() : nullptr;
  }
  std::vector<std::string> audit_events() const {
    std::vector<std::string> out;
    for (auto& r : backend->audit()) out.push_back(r.event);
    return out;
  }

  wevi_zivara::rt::ManualClock clock;
  std::shared_ptr<NiceFakeHostBackend> backend = std::make_shared<NiceFakeHostBackend>(unique_host_id());
  std::shared_ptr<srv::AuthBruteForceGuard> guard = std::make_shared<srv::AuthBruteForceGuard>(clock);
  std::shared_ptr<srv::PreAuthLimits> limits = std::make_shared<srv::PreAuthLimits>();
  wevi_zivara::e2ee::ControllerIdentityKeypair identity =
      *wevi_zivara::e2ee::ControllerIdentityKeypair::generate_ephemeral();
  std::unique_ptr<srv::HostSession> session;
};

}  // namespace wevi_test::host
