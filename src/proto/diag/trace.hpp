// A small structured-logging facade and the subscriber that feeds it into the
// diagnostic log.
//
// Code anywhere in the program emits events with a level, a target naming
// the emitting module ("wevi_zivara::ws", dotted or with ::) and named fields;
// one process-wide subscriber, set once, receives them on the emitting
// thread. Until a subscriber is set, events go nowhere.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wevi_proto::diag {

class DiagLogger;

enum class TraceLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

// One named field. Strings are given as they are; every other kind of value
// in its debug text form (numbers as digits, text wrapped in quotes, ...).
struct TraceField {
  std::string_view name;
  std::string_view value;
  bool is_string = true;
};

struct TraceEvent {
  TraceLevel level;
  std::string_view target;
  std::span<const TraceField> fields;
};

class TraceSubscriber {
 public:
  virtual ~TraceSubscriber() = default;
  // Whether events of this level and target are wanted at all.
  virtual bool enabled(TraceLevel level, std::string_view target) const noexcept = 0;
  virtual void event(const TraceEvent& event) noexcept = 0;
};

// Installs the process-wide subscriber. Only the first call succeeds; it
// stays for the life of the process. False when one is installed already.
bool set_global_trace_subscriber(std::unique_ptr<TraceSubscriber> subscriber) noexcept;

bool trace_enabled(TraceLevel level, std::string_view target) noexcept;
void trace_event(TraceLevel level, std::string_view target, std::span<const TraceField> fields) noexcept;
void trace_event(TraceLevel level, std::string_view target, std::initializer_list<TraceField> fields) noexcept;

// Gathers one event's fields: the field named "message" becomes the message
// (a debug-form value without its surrounding double quotes; a later one
// wins), every other field becomes "name=value".
class DiagFieldVisitor {
 public:
  void record_str(std::string_view name, std::string_view value);
  void record_debug(std::string_view name, std::string_view value);
  // The message, then a space (when there is a message) and the fields
  // joined by spaces.
  std::string text() const;

 private:
  std::vector<std::string> fields_;
  std::optional<std::string> message_;
};

// Passes ERROR and WARN events of any target and INFO events of the
// program's own modules (targets beginning "wevi") into a diagnostic logger
// with the target as category; DEBUG and TRACE never, library INFO chatter
// never.
class WeviTracingDiagSubscriber final : public TraceSubscriber {
 public:
  explicit WeviTracingDiagSubscriber(DiagLogger& logger);
  bool enabled(TraceLevel level, std::string_view target) const noexcept override;
  void event(const TraceEvent& event) noexcept override;

 private:
  DiagLogger& logger_;
};

}  // namespace wevi_proto::diag
