#pragma once
// The WARN and ERROR lines the program records while one of these lives: they reach the
// crash breadcrumb hook even before the diagnostic log is started. One at a time.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proto/diag/diag.hpp"

namespace wevi_test {

class WarnLines {
 public:
  WarnLines() {
    std::lock_guard lock(mutex());
    store().clear();
    wevi_proto::diag::set_crash_breadcrumb_hook(keep);
  }
  ~WarnLines() { wevi_proto::diag::set_crash_breadcrumb_hook(nullptr); }
  WarnLines(const WarnLines&) = delete;
  WarnLines& operator=(const WarnLines&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex());
    return store();
  }
  // Whether one line holds both texts.
  bool any_with(std::string_view a, std::string_view b) const {
    for (const std::string& l : lines())
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    return false;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void keep(std::string_view line) {
    std::lock_guard lock(mutex());
    store().emplace_back(line);
  }
};

}  // namespace wevi_test
