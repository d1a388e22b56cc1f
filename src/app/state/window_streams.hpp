// Which host each window streams, and the remote windows' own records, for
// telling whether a closing window's host is still viewed elsewhere.
#pragma once

#include <functional>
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

// What the commands do to the shell's windows, besides asking: the shell implements it.
// `post` runs work where the windows live (the shell's main thread); the questions and
// `close_window` are called there only.
class WindowControl : public WindowQuery {
 public:
  virtual void post(std::function<void()> work) = 0;
  // Closes the window; one that is already gone is no error.
  virtual void close_window(std::string_view label) = 0;
};

// A remote window taken out of the bindings: the host it showed (its record's host id when
// set, else the host its stream binding named) and whether another window still shows it.
struct ClosedZivaraWindow {
  std::string host_id;
  std::string target_id;
  bool other_window_viewing = false;
};

}  // namespace wevi_zivara_app_lib
