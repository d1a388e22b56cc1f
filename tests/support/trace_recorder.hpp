// Records the trace events (diagnostic log lines) for the tests of a binary (the process-wide trace
// subscriber can be set once; the first test that asks installs it).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/diag/trace.hpp"

namespace wevi_test {

class TraceRecorder final : public wevi_proto::diag::TraceSubscriber {
 public:
  static TraceRecorder& get() {
    static TraceRecorder* recorder = [] {
      auto r = std::make_unique<TraceRecorder>();
      TraceRecorder* raw = r.get();
      wevi_proto::diag::set_global_trace_subscriber(std::move(r));
      return raw;
    }();
    return *recorder;
  }
  bool enabled(wevi_proto::diag::TraceLevel, std::string_view) const noexcept override { return true; }
  void event(const wevi_proto::diag::TraceEvent& e) noexcept override {
    std::string line = std::string(e.target);
    for (const auto& f : e.fields) line += " " + std::string(f.name) + "=" + std::string(f.value);
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  // The lines recorded since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace wevi_test
