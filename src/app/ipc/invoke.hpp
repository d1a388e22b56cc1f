// One invoke as the shell hands it to the dispatcher: the command name, the
// payload (JSON text or raw bytes), the calling window, and the reply that
// answers the page exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wevi_zivara_app_lib::shell {
class App;  // the shell's application handle (app/shell)
}  // namespace wevi_zivara_app_lib::shell

namespace wevi_zivara_app_lib::ipc {

// At most this many payload bytes per call.
inline constexpr std::size_t kMaxPayloadBytes = std::size_t{64} << 20;

struct Payload {
  bool is_bytes = false;
  std::string json;  // the JSON text when !is_bytes (empty: no payload)
  std::vector<std::uint8_t> bytes;

  static Payload from_json(std::string text) { return Payload{false, std::move(text), {}}; }
  static Payload from_bytes(std::vector<std::uint8_t> raw) { return Payload{true, {}, std::move(raw)}; }
  std::size_t size() const { return is_bytes ? bytes.size() : json.size(); }
};

// The answer: JSON text, raw bytes (`poll_zivara_frame`), or an error text
// (which the page receives as a JSON string).
struct Answer {
  enum class Kind : std::uint8_t { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string text = "null";
  std::vector<std::uint8_t> bytes;

  static Answer json(std::string text) { return Answer{Kind::Json, std::move(text), {}}; }
  static Answer null() { return json("null"); }
  static Answer raw(std::vector<std::uint8_t> b) { return Answer{Kind::Bytes, {}, std::move(b)}; }
  static Answer error(std::string text) { return Answer{Kind::Error, std::move(text), {}}; }
};

// Answers exactly once: later answers are dropped, and a reply destroyed
// unanswered (a task dropped at shutdown) answers with an error itself. The
// sink may be called on any thread.
class Reply {
 public:
  using Sink = std::function<void(Answer)>;
  Reply() = default;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  Reply(Reply&& o) noexcept : sink_(std::move(o.sink_)) { o.sink_ = nullptr; }
  Reply& operator=(Reply&& o) noexcept {
    if (this != &o) {
      drop();
      sink_ = std::move(o.sink_);
      o.sink_ = nullptr;
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { drop(); }

  void answer(Answer a) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    sink_ = nullptr;
    sink(std::move(a));
  }
  bool pending() const { return static_cast<bool>(sink_); }

 private:
  void drop() {
    if (sink_) answer(Answer::error("INTERNAL: the command ended without an answer"));
  }
  Sink sink_;
};

struct CallingWindow {
  std::string label;
};

struct Invoke {
  std::string command;
  Payload payload;
  shell::App* app = nullptr;
  // Absent when the calling web view is not the single web view of a window.
  std::optional<CallingWindow> window;
  Reply reply;
};

}  // namespace wevi_zivara_app_lib::ipc
