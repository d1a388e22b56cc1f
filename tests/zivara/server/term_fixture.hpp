// Our host on 127.0.0.1 over the fake backend with terminals switched on and
// the real terminal service (login shells on real PTYs) behind it, and the
// helpers the terminal, command and tunnel tests share.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "server_fixture.hpp"
#include "support/temp_files.hpp"
#include "zivara/pty/session_manager.hpp"

namespace wevi_test::host {

// A controller's view of one session: replies matched by request number,
// unsolicited events kept in arrival order.
class Ctl {
 public:
  explicit Ctl(std::unique_ptr<TestController> c) : c_(std::move(c)) {}
  TestController& c() { return *c_; }

  void send(const wevi_proto::WrpRpcRequest& r, std::uint64_t id) { ASSERT_TRUE(c_->send_request(r, id)); }
  // The reply to request `id`; a closed Received on a timeout.
  Received reply(std::uint64_t id, std::chrono::seconds limit = 30s) {
    for (auto it = early_.begin(); it != early_.end(); ++it) {
      if (it->req_id == id) {
        auto r = std::move(*it);
        early_.erase(it);
        return r;
      }
    }
    for (;;) {
      auto r = c_->receive(limit);
      if (r.closed || r.req_id == id) return r;
      if (r.req_id) {
        early_.push_back(std::move(r));
      } else {
        events_.push_back(std::move(r));
      }
    }
  }
  Received call(const wevi_proto::WrpRpcRequest& r, std::uint64_t id) {
    send(r, id);
    return reply(id);
  }
  // The next event without a request number that `pred` accepts; others are dropped.
  template <class F>
  std::optional<Received> event(F pred, std::chrono::seconds limit = 30s) {
    while (!events_.empty()) {
      auto r = std::move(events_.front());
      events_.pop_front();
      if (r.message && pred(*r.message)) return r;
    }
    for (;;) {
      auto r = c_->receive(limit);
      if (r.closed) return std::nullopt;
      if (r.req_id) {
        early_.push_back(std::move(r));
        continue;
      }
      if (r.message && pred(*r.message)) return r;
    }
  }

 private:
  std::unique_ptr<TestController> c_;
  std::deque<Received> early_;
  std::deque<Received> events_;
};

inline std::string error_code(const Received& r) {
  auto* e = r.message ? r.message->get<wevi_proto::event::Error>() : nullptr;
  return e ? e->code : "(not an error: " + r.text + ")";
}

class TermFixture : public ServerFixture {
 protected:
  void SetUp() override {
    backend_->terminals = true;
    backend_->pty = wevi_zivara::pty::PtySessionManager::with_mux_dir(pty_host_, mux_dir_.path() / "mux");
    start();
  }
  void TearDown() override {
    ServerFixture::TearDown();
    // A test's sessions are over now: a manager it took away comes back only here.
    if (kept_pty_) backend_->pty = std::move(kept_pty_);
    // The service goes before the host description it points to.
    backend_->pty->close_all_terminals(true);
    backend_->pty.reset();
  }
  Ctl ctl() { return Ctl(admitted()); }

  // This process's environment; no multiplexer: sessions run directly.
  static wevi_zivara::pty::PtyHost direct_pty_host() {
    wevi_zivara::pty::PtyHost h;
    h.env = wevi_zivara::pty::ProcessEnv::current();
    return h;
  }
  wevi_zivara::pty::PtyHost pty_host_ = direct_pty_host();
  // The manager a test runs without (`backend_->pty` taken away), given back at the tear-down.
  std::shared_ptr<wevi_zivara::pty::PtySessionManager> kept_pty_;
  TempDir mux_dir_;
};

// The same with the session's clock in the test's hand (its lock-state cache
// ages only when the test says so).
class ManualClockTermFixture : public TermFixture {
 protected:
  ManualClockTermFixture() { clock_ = &manual_clock_; }
  wevi_zivara::rt::ManualClock manual_clock_;
};

}  // namespace wevi_test::host
