// Which host each window streams, and the remote windows' own records, for
// telling whether a closing window's host is still viewed elsewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wevi_zivara_app_lib {

// A VM or standalone remote window, kept under its label.
struct StandaloneWindowBinding {
  std::string key;
  std::string host_id;  // empty until the window subscribes
  std::string target_id;
  bool opening = false;  // the window is still being built
};

// What the state asks of the shell's windows; the shell implements it.
class WindowQuery {
 public:
  virtual ~WindowQuery() = default;
  virtual bool window_exists(std::string_view label) = 0;
  // None when the query fails.
  virtual std::optional<bool> window_visible(std::string_view label) = 0;
};

}  // namespace wevi_zivara_app_lib
