// Helpers of the terminal service tests: a test connection that reads its event channel
// and acknowledges as a controller does, and a manager over a host confined to the test's
// directory with an injected clock.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zivara/pty/pty_support.hpp"
#include "zivara/pty/session_manager.hpp"
#include "zivara/rt/clock.hpp"

namespace wevi_test {

using wevi_zivara::pty::PtyEventQueue;
using wevi_zivara::pty::PtyExited;
using wevi_zivara::pty::PtyMetadata;
using wevi_zivara::pty::PtyOutboundEvent;
using wevi_zivara::pty::PtyOutput;
using wevi_zivara::pty::PtySessionManager;

inline constexpr std::uint32_t kControllerWindow = 262144;

// One controller connection: its channel, what it consumed, and the offsets it saw.
struct TestConn {
  std::string id;
  std::shared_ptr<PtyEventQueue> queue = std::make_shared<PtyEventQueue>();
  std::string output;                                         // data of every Output event in order
  std::vector<std::pair<std::uint64_t, std::size_t>> pieces;  // (offset, size) of each
  std::vector<PtyExited> exits;
  std::vector<PtyMetadata> metadata;
  std::vector<std::string> clipboards;

  explicit TestConn(std::string name) : id(std::move(name)) {}

  std::uint64_t end_offset() const { return pieces.empty() ? 0 : pieces.back().first + pieces.back().second; }

  void take(PtyOutboundEvent e) {
    if (auto* o = std::get_if<PtyOutput>(&e)) {
      pieces.emplace_back(o->offset, o->data.size());
      output += o->data;
    } else if (auto* x = std::get_if<PtyExited>(&e)) {
      exits.push_back(*x);
    } else if (auto* m = std::get_if<PtyMetadata>(&e)) {
      metadata.push_back(*m);
    } else {
      clipboards.push_back(std::get<wevi_zivara::pty::PtyClipboard>(e).text);
    }
  }

  // Reads events until `done` holds or the deadline passes; when `ack` is set, each
  // Output is acknowledged with the end offset of what was consumed.
  bool read_until(PtySessionManager* manager, std::uint16_t term_num, const std::function<bool()>& done,
                  std::chrono::seconds deadline = kPeerDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      auto e = queue->receive(end);
      if (!e) return done();
      const bool is_output = std::holds_alternative<PtyOutput>(*e);
      take(std::move(*e));
      if (is_output && manager) manager->ack_by_term_num(id, term_num, end_offset(), kControllerWindow);
    }
    return true;
  }
  bool read_text(PtySessionManager* manager, std::uint16_t term_num, std::string_view needle,
                 std::chrono::seconds deadline = kPeerDeadline) {
    return read_until(manager, term_num, [&] { return output.find(needle) != std::string::npos; }, deadline);
  }
  // Every Output piece starts where the one before it ended, from `first` on.
  bool contiguous_from(std::uint64_t first) const {
    std::uint64_t at = first;
    for (auto [offset, size] : pieces) {
      if (offset != at) return false;
      at += size;
    }
    return true;
  }
};

// A manager over test_env (no multiplexer unless `mux` is given) and a manual clock.
struct ServiceLab {
  TempDir dir;
  std::filesystem::path mux_dir = dir.path() / "mux";
  wevi_zivara::rt::ManualClock clock;
  pty::PtyHost host = test_host(dir.path());
  std::shared_ptr<PtySessionManager> manager;

  explicit ServiceLab(pty::MuxBinaryProbe* mux = nullptr) {
    host.clock = &clock;
    host.mux = mux;
    manager = PtySessionManager::with_mux_dir(host, mux_dir);
  }
  ~ServiceLab() {
    if (manager) manager->close_all_terminals(true);
  }

  pty::OpenTerminalFields bash(bool persistent = false) const {
    pty::OpenTerminalFields f;
    f.cols = 80;
    f.rows = 24;
    f.shell = "/bin/bash";
    f.cwd = dir.path().string();
    f.persistent = persistent;
    return f;
  }
  std::optional<wevi_proto::ZivaraTerminalSummary> summary(std::string_view term_id) {
    for (auto& s : manager->list_terminals())
      if (s.term_id == term_id) return s;
    return std::nullopt;
  }
  std::uint64_t current_offset(std::string_view term_id) {
    auto s = summary(term_id);
    return s ? s->current_offset : 0;
  }
};

inline bool process_gone(std::uint32_t pid) {
  if (pid == 0) return true;
  for (const auto& p : all_processes())
    if (p.pid == static_cast<int>(pid) && p.state != 'Z') return false;
  return true;
}

}  // namespace wevi_test
