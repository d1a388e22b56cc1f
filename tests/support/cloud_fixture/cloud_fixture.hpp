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
//   cloud.relay_events("/v1/relay/s1");         the relay's events on that path so far, in order
//
// The signaling WebSocket ("/v1/signal"):
//   CloudFixture cloud({"127.0.0.2", "127.0.0.3"});   also serving on further loopback addresses
//   auto conn = cloud.wait_signal_open();       the number of the next connection, once open
//   cloud.wait_signal_messages(*conn, "heartbeat", 2);   the frames received, parsed, by type
//   cloud.signal_send({{"json", envelope}});    a frame to the newest connection
//
// Every wait is bounded by a deadline; nothing sleeps.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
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
  // `host`: the address it listens on (a test namespace's own, started from a thread there).
  // `tls_dir`: when given, it serves https and wss with a certificate for its addresses,
  // signed by the authority in that folder (made there by the first fixture that needs it):
  // see support/trusted_ca.hpp.
  explicit CloudFixture(const std::vector<std::string>& also_hosts = {}, std::string host = "127.0.0.1",
                        std::string tls_dir = "")
      : host_(std::move(host)), tls_dir_(std::move(tls_dir)), program_(command(also_hosts, host_, tls_dir_)) {
    if (!program_.started()) return;
    while (auto line = program_.read_line()) {
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "ready") {
        port_ = j.at("port").get<std::uint16_t>();
        refused_port_ = j.at("refused_port").get<std::uint16_t>();
        hang_port_ = j.at("hang_port").get<std::uint16_t>();
        pubkey_ = j.at("authority_pubkey_hex").get<std::string>();
        for (const auto& [host, port] : j.at("also").items()) also_[host] = port.get<std::uint16_t>();
        return;
      }
    }
  }

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string base_url() const { return scheme() + "://" + host_ + ":" + std::to_string(port_); }
  // Proxies that refuse every connection and that accept and never answer.
  std::string refusing_proxy() const { return "http://127.0.0.1:" + std::to_string(refused_port_); }
  std::string hanging_proxy() const { return "http://127.0.0.1:" + std::to_string(hang_port_); }
  // An address where nothing listens: connecting is refused.
  std::string refused_base_url() const { return "http://127.0.0.1:" + std::to_string(refused_port_); }
  const std::string& authority_pubkey_hex() const { return pubkey_; }
  // The base on a further address given at start.
  std::string base_url_on(const std::string& host) const {
    auto it = also_.find(host);
    return scheme() + "://" + host + ":" + std::to_string(it == also_.end() ? 0 : it->second);
  }
  // Stops or resumes listening on a further address (its port is kept).
  bool listener(const std::string& host, bool up) { return script({{"cmd", "listener"}, {"host", host}, {"up", up}}); }

  // A lease of `user_id` for the key `public_key_hex`, signed by this cloud's authority key;
  // `expired`: its window ended an hour ago. Null when the fixture did not answer.
  nlohmann::json sign_lease(const std::string& public_key_hex, const std::string& user_id, bool expired = false) {
    if (!script(
            {{"cmd", "sign_lease"}, {"public_key_hex", public_key_hex}, {"user_id", user_id}, {"expired", expired}}))
      return nullptr;
    return last_ack_.value("lease", nlohmann::json());
  }

  // A frame to a signaling connection ("conn" absent: the newest open one); false when
  // there is no such connection.
  bool signal_send(nlohmann::json command) {
    command["cmd"] = "signal_send";
    return script(command) && last_ack_.value("sent", false);
  }
  // Ends the connection without a Close.
  bool signal_drop(int conn) {
    return script({{"cmd", "signal_drop"}, {"conn", conn}}) && last_ack_.value("sent", false);
  }

  // Waits until the `nth` signaling connection (counted from 1 over the fixture's life) is
  // open, and gives its number and the address it was dialled on.
  struct SignalConn {
    int conn = 0;
    std::string host;
  };
  std::optional<SignalConn> wait_signal_open(std::size_t nth = 1, std::chrono::milliseconds limit = kReadyLimit) {
    if (!wait_until([&] { return signal_opens_.size() >= nth; }, limit)) return std::nullopt;
    return signal_opens_[nth - 1];
  }
  // The text frames received on `conn` that parse as a message of `type`, in order.
  std::vector<nlohmann::json> signal_messages(int conn, const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (const auto& f : signal_frames_) {
      if (f.value("conn", 0) != conn || f.value("op", "") != "text") continue;
      auto j = nlohmann::json::parse(f.value("data", ""), nullptr, false);
      if (j.is_object() && j.value("type", "") == type) out.push_back(j);
    }
    return out;
  }
  bool wait_signal_messages(int conn, const std::string& type, std::size_t count,
                            std::chrono::milliseconds limit = kReadyLimit) {
    return wait_until([&] { return signal_messages(conn, type).size() >= count; }, limit);
  }
  // The text frames received on any connection that parse as a message of
  // `type`, in order, with the connection and the fixture's clock at receipt.
  struct TimedMessage {
    int conn = 0;
    std::int64_t t_ms = 0;
    nlohmann::json message;
  };
  std::vector<TimedMessage> timed_signal_messages(const std::string& type) const {
    std::vector<TimedMessage> out;
    for (const auto& f : signal_frames_) {
      if (f.value("op", "") != "text") continue;
      auto j = nlohmann::json::parse(f.value("data", ""), nullptr, false);
      if (j.is_object() && j.value("type", "") == type)
        out.push_back({f.value("conn", 0), f.value("t_ms", std::int64_t{0}), std::move(j)});
    }
    return out;
  }
  // Every frame received on `conn` ({"op", "masked", "data", "t_ms"}).
  std::vector<nlohmann::json> signal_frames(int conn) const {
    std::vector<nlohmann::json> out;
    for (const auto& f : signal_frames_)
      if (f.value("conn", 0) == conn) out.push_back(f);
    return out;
  }
  bool wait_signal_frames(int conn, const std::string& op, std::size_t count,
                          std::chrono::milliseconds limit = kReadyLimit) {
    return wait_until(
        [&] {
          auto frames = signal_frames(conn);
          return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const nlohmann::json& f) {
                   return f.value("op", "") == op;
                 })) >= count;
        },
        limit);
  }
  bool wait_signal_closed(int conn, std::chrono::milliseconds limit = kReadyLimit) {
    return wait_until([&] { return signal_closed_.contains(conn); }, limit);
  }
  bool signal_closed(int conn) {
    script({{"cmd", "sync"}});
    return signal_closed_.contains(conn);
  }
  // Reads what the fixture logged so far.
  void sync() { script({{"cmd", "sync"}}); }

  // Sends one control command and waits for its acknowledgement.
  bool script(const nlohmann::json& command) {
    if (!program_.send(command.dump())) return false;
    const int seq = ++sent_;
    while (auto j = next()) {
      if (j->value("event", "") == "ack" && j->value("seq", 0) == seq) {
        last_ack_ = *j;
        return true;
      }
    }
    return false;
  }

  // The acknowledgement of the last command (some carry what the command made).
  const nlohmann::json& last_ack() const { return last_ack_; }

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

  // Waits until the relay logged `event` ("relay_waiting", "relay_paired", "relay_closed", and
  // for a private cloud's rooms "relay_left" and "relay_refused") on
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

  // The relay's events on `path` read so far, in the order it logged them
  // (after a "sync" script: every one it logged before).
  std::vector<nlohmann::json> relay_events(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : relay_events_)
      if (e.value("path", "") == path) out.push_back(e);
    return out;
  }

 private:
  std::string scheme() const { return tls_dir_.empty() ? "http" : "https"; }

  static std::vector<std::string> command(const std::vector<std::string>& also_hosts, const std::string& host,
                                          const std::string& tls_dir) {
    std::vector<std::string> argv{"python3", WEVI_CLOUD_FIXTURE, "--host", host};
    if (!tls_dir.empty()) argv.insert(argv.end(), {"--tls-dir", tls_dir});
    for (const auto& h : also_hosts) {
      argv.push_back("--also-host");
      argv.push_back(h);
    }
    return argv;
  }

  template <class Done>
  bool wait_until(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !next(left)) return false;
    }
    return true;
  }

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
    if (j.value("event", "") == "signal_open") signal_opens_.push_back({j.value("conn", 0), j.value("host", "")});
    if (j.value("event", "") == "signal_frame") signal_frames_.push_back(j);
    if (j.value("event", "") == "signal_closed") signal_closed_.insert({j.value("conn", 0), true});
    return j;
  }

  std::string host_;
  std::string tls_dir_;
  LineProgram program_;
  std::uint16_t port_ = 0, refused_port_ = 0, hang_port_ = 0;
  std::string pubkey_;
  int sent_ = 0;
  std::vector<nlohmann::json> requests_;
  std::vector<std::string> closed_;
  std::vector<nlohmann::json> relay_events_;
  std::map<std::string, std::uint16_t> also_;
  nlohmann::json last_ack_;
  std::vector<SignalConn> signal_opens_;
  std::vector<nlohmann::json> signal_frames_;
  std::map<int, bool> signal_closed_;
};

}  // namespace wevi_test
