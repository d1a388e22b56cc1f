#pragma once
// The test cloud (cloud_fixture.py) as a child of the test: started on 127.0.0.1, its ready
// line awaited, its replies scripted and its request log read.
//
//   CloudFixture cloud;                         ready (or started() false)
//   cloud.base_url()                            "http://127.0.0.1:<port>"
//   cloud.script({{"cmd","reply"},{"path","/v1/mesh/nodes"},{"status",503}});   acknowledged
//   auto reqs = cloud.requests_for("/v1/mesh/nodes");   requests logged so far on that path
//   cloud.wait_requests("/v1/mesh/nodes", 2);   until two were logged, or the deadline
//   cloud.wait_relay_event("relay_waiting", "/v1/relay/s1");   a relay leg waits for its partner
//
// Every wait is bounded by a deadline; nothing sleeps.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/line_program.hpp"

namespace wevi_test {

#ifndef WEVI_CLOUD_FIXTURE
#error "WEVI_CLOUD_FIXTURE names cloud_fixture.py (set by the test's CMake)"
#endif

class CloudFixture {
 public:
  CloudFixture() : program_({"python3", WEVI_CLOUD_FIXTURE}) {
    if (!program_.started()) return;
    while (auto line = program_.read_line()) {
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "ready") {
        port_ = j.at("port").get<std::uint16_t>();
        refused_port_ = j.at("refused_port").get<std::uint16_t>();
        hang_port_ = j.at("hang_port").get<std::uint16_t>();
        pubkey_ = j.at("authority_pubkey_hex").get<std::string>();
        return;
      }
    }
  }

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Proxies that refuse every connection and that accept and never answer.
  std::string refusing_proxy() const { return "http://127.0.0.1:" + std::to_string(refused_port_); }
  std::string hanging_proxy() const { return "http://127.0.0.1:" + std::to_string(hang_port_); }
  // An address where nothing listens: connecting is refused.
  std::string refused_base_url() const { return "http://127.0.0.1:" + std::to_string(refused_port_); }
  const std::string& authority_pubkey_hex() const { return pubkey_; }

  // Sends one control command and waits for its acknowledgement.
  bool script(const nlohmann::json& command) {
    if (!program_.send(command.dump())) return false;
    const int seq = ++sent_;
    while (auto j = next()) {
      if (j->value("event", "") == "ack" && j->value("seq", 0) == seq) return true;
    }
    return false;
  }

  // A scripted reply on `path` (method GET unless given in `extra`).
  bool reply(const std::string& path, nlohmann::json extra) {
    extra["cmd"] = "reply";
    extra["path"] = path;
    if (!extra.contains("method")) extra["method"] = "GET";
    return script(extra);
  }

  // Every request the fixture logged before this call on `path` (all paths when empty).
  std::vector<nlohmann::json> requests_for(const std::string& path = "") {
    script({{"cmd", "sync"}});  // the log is in order: what came before the ack is read
    return logged(path);
  }

  // Waits until at least `count` requests on `path` were logged.
  bool wait_requests(const std::string& path, std::size_t count, std::chrono::milliseconds limit = kReadyLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (logged(path).size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !next(left)) return false;
    }
    return true;
  }

  // Waits until the client closed the connection of an unanswered request on `path`.
  bool wait_closed(const std::string& path, std::chrono::milliseconds limit = kReadyLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::find(closed_.begin(), closed_.end(), path) == closed_.end()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !next(left)) return false;
    }
    return true;
  }

  // Waits until the relay logged `event` ("relay_waiting", "relay_paired", "relay_closed") on
  // `path` `count` times; those events so far (fewer at the deadline).
  std::vector<nlohmann::json> wait_relay_event(const std::string& event, const std::string& path, std::size_t count = 1,
                                               std::chrono::milliseconds limit = kReadyLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto matching = [&] {
      std::vector<nlohmann::json> out;
      for (const auto& e : relay_events_)
        if (e.value("event", "") == event && e.value("path", "") == path) out.push_back(e);
      return out;
    };
    for (auto found = matching(); found.size() < count; found = matching()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !next(left)) return found;
    }
    return matching();
  }

 private:
  std::vector<nlohmann::json> logged(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : requests_)
      if (path.empty() || r.value("path", "") == path) out.push_back(r);
    return out;
  }

  // The next line of output (a request is also kept in the log), none at the deadline.
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit = kReadyLimit) {
    auto line = program_.read_line(limit);
    if (!line) return std::nullopt;
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (!j.is_object()) return nlohmann::json::object();
    if (j.value("event", "") == "request") requests_.push_back(j);
    if (j.value("event", "") == "closed") closed_.push_back(j.value("path", ""));
    if (j.value("event", "").starts_with("relay_")) relay_events_.push_back(j);
    return j;
  }

  LineProgram program_;
  std::uint16_t port_ = 0, refused_port_ = 0, hang_port_ = 0;
  std::string pubkey_;
  int sent_ = 0;
  std::vector<nlohmann::json> requests_;
  std::vector<std::string> closed_;
  std::vector<nlohmann::json> relay_events_;
};

}  // namespace wevi_test
