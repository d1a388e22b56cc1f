/*
 * Routes structured events from any thread through one atomic pointer to the installed subscriber,
 * which flattens an event's fields into a line of text and records it in the diagnostic logger.
 * The level and target filter runs before any text is built. Until a subscriber is installed, an
 * event costs one atomic load.
 */
#include "proto/diag/trace.hpp"

#include <atomic>

#include "proto/diag/logger.hpp"

namespace wevi_proto::diag {

namespace {

// Set once and never freed: events may arrive from any thread until the
// process ends, static destructors included.
std::atomic<TraceSubscriber*> g_subscriber{nullptr};

}  // namespace

bool set_global_trace_subscriber(std::unique_ptr<TraceSubscriber> subscriber) noexcept {
  TraceSubscriber* expected = nullptr;
  // The exchange succeeds only while the pointer is null; a rejected subscriber is destroyed with
  // the unique_ptr. Release ordering here pairs with the acquire loads below, so other threads see
  // a fully constructed object.
  if (!subscriber || !g_subscriber.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel)) {
    return false;
  }
  subscriber.release();
  return true;
}

bool trace_enabled(TraceLevel level, std::string_view target) noexcept {
  const TraceSubscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  return subscriber != nullptr && subscriber->enabled(level, target);
}

void trace_event(TraceLevel level, std::string_view target, std::span<const TraceField> fields) noexcept {
  TraceSubscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  if (subscriber != nullptr && subscriber->enabled(level, target)) {
    subscriber->event(TraceEvent{level, target, fields});
  }
}

void trace_event(TraceLevel level, std::string_view target, std::initializer_list<TraceField> fields) noexcept {
  // The span borrows the caller's temporary array, so a subscriber must copy whatever it keeps
  // beyond the call.
  trace_event(level, target, std::span<const TraceField>(fields.begin(), fields.size()));
}

void DiagFieldVisitor::record_str(std::string_view name, std::string_view value) {
  if (name == "message") {
    message_ = std::string(value);
    return;
  }
  fields_.push_back(std::string(name) + "=" + std::string(value));
}

// Strips every double quote at both ends of a message, not just one pair; a message of only quotes
// becomes empty. Other fields keep their quotes.
void DiagFieldVisitor::record_debug(std::string_view name, std::string_view value) {
  if (name == "message") {
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    message_ = std::string(value);
    return;
  }
  fields_.push_back(std::string(name) + "=" + std::string(value));
}

std::string DiagFieldVisitor::text() const {
  // Message "up" with field port=80 gives "up port=80"; without a message the text starts at the
  // first field.
  std::string text = message_.value_or("");
  for (const auto& field : fields_) {
    if (!text.empty()) text.push_back(' ');
    text.append(field);
  }
  return text;
}

// Only a reference is kept, so once this subscriber is installed for the whole process, the logger
// must live as long.
WeviTracingDiagSubscriber::WeviTracingDiagSubscriber(DiagLogger& logger) : logger_(logger) {}

bool WeviTracingDiagSubscriber::enabled(TraceLevel level, std::string_view target) const noexcept {
  switch (level) {
    case TraceLevel::Error:
    case TraceLevel::Warn:
      return true;
    case TraceLevel::Info:
      return target.starts_with("wevi");
    case TraceLevel::Debug:
    case TraceLevel::Trace:
      break;
  }
  return false;
}

void WeviTracingDiagSubscriber::event(const TraceEvent& event) noexcept {
  // Checked again because event can be called directly, without trace_event's filter.
  if (!enabled(event.level, event.target)) return;
  try {
    DiagFieldVisitor visitor;
    for (const auto& field : event.fields) {
      if (field.is_string) {
        visitor.record_str(field.name, field.value);
      } else {
        visitor.record_debug(field.name, field.value);
      }
    }
    const std::string text = visitor.text();
    if (text.empty()) return;
    // Info is the only other level that passes the filter above, so the last branch never relabels
    // Debug or Trace.
    const DiagLevel level = event.level == TraceLevel::Error  ? DiagLevel::Error
                            : event.level == TraceLevel::Warn ? DiagLevel::Warn
                                                              : DiagLevel::Info;
    logger_.record(level, event.target, text);
  } catch (...) {
    // Logging never fails towards the emitter.
  }
}

}  // namespace wevi_proto::diag
