// The X11 client libraries, loaded at run time (dlopen) and never linked, so that the host runs
// on machines without them. Each table is loaded once per process, complete or absent, and
// kept for the life of the process. Includes the Xlib headers: for .cpp files only.
//
// Every Xlib call sequence that may raise a protocol error runs under the process-wide X error
// trap (X11Trap). The loss of the X server never ends the process: a returning I/O error
// handler is installed once and every connection opened by `open_x11_display` gets an exit
// handler that marks it dead; its owner closes it and opens a new one on next use.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "app/desktop_host/host_env.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

#define WEVI_X_ENTRY(name) decltype(&::name) name = nullptr

struct X11Lib {
  WEVI_X_ENTRY(XOpenDisplay);
  WEVI_X_ENTRY(XCloseDisplay);
  WEVI_X_ENTRY(XDefaultScreen);
  WEVI_X_ENTRY(XRootWindow);
  WEVI_X_ENTRY(XDisplayWidth);
  WEVI_X_ENTRY(XDisplayHeight);
  WEVI_X_ENTRY(XDefaultVisual);
  WEVI_X_ENTRY(XDefaultDepth);
  WEVI_X_ENTRY(XGetGeometry);
  WEVI_X_ENTRY(XGetImage);
  WEVI_X_ENTRY(XFlush);
  WEVI_X_ENTRY(XSync);
  WEVI_X_ENTRY(XFree);
  WEVI_X_ENTRY(XSetErrorHandler);
  WEVI_X_ENTRY(XSetIOErrorHandler);
  WEVI_X_ENTRY(XSetIOErrorExitHandler);
  WEVI_X_ENTRY(XKeysymToKeycode);
  WEVI_X_ENTRY(XDisplayKeycodes);
  WEVI_X_ENTRY(XGetKeyboardMapping);
  WEVI_X_ENTRY(XChangeKeyboardMapping);
  WEVI_X_ENTRY(XRefreshKeyboardMapping);
  WEVI_X_ENTRY(XQueryPointer);
  WEVI_X_ENTRY(XSelectInput);
  WEVI_X_ENTRY(XPending);
  WEVI_X_ENTRY(XNextEvent);
  WEVI_X_ENTRY(XInternAtom);
  int (*XDestroyImage)(XImage*) = nullptr;  // optional: else the image's own destroy function (a macro in Xutil.h)

  static const X11Lib* get();  // nothing when libX11 or a required entry is missing
};

struct XShmLib {
  WEVI_X_ENTRY(XShmQueryExtension);
  WEVI_X_ENTRY(XShmCreateImage);
  WEVI_X_ENTRY(XShmAttach);
  WEVI_X_ENTRY(XShmDetach);
  WEVI_X_ENTRY(XShmGetImage);
  WEVI_X_ENTRY(shmget);
  WEVI_X_ENTRY(shmat);
  WEVI_X_ENTRY(shmdt);
  WEVI_X_ENTRY(shmctl);

  static const XShmLib* get();
};

struct XTestLib {
  WEVI_X_ENTRY(XTestQueryExtension);
  WEVI_X_ENTRY(XTestFakeMotionEvent);
  WEVI_X_ENTRY(XTestFakeRelativeMotionEvent);
  WEVI_X_ENTRY(XTestFakeButtonEvent);
  WEVI_X_ENTRY(XTestFakeKeyEvent);

  static const XTestLib* get();
};

struct XFixesLib {
  WEVI_X_ENTRY(XFixesQueryExtension);
  WEVI_X_ENTRY(XFixesQueryVersion);
  WEVI_X_ENTRY(XFixesGetCursorImage);
  WEVI_X_ENTRY(XFixesSelectCursorInput);

  static const XFixesLib* get();
};

// The DAMAGE extension and the XFixes region calls its damage is read through.
struct XDamageLib {
  WEVI_X_ENTRY(XDamageQueryExtension);
  WEVI_X_ENTRY(XDamageCreate);
  WEVI_X_ENTRY(XDamageDestroy);
  WEVI_X_ENTRY(XDamageSubtract);
  WEVI_X_ENTRY(XFixesCreateRegion);
  WEVI_X_ENTRY(XFixesDestroyRegion);
  WEVI_X_ENTRY(XFixesFetchRegion);

  static const XDamageLib* get();  // nothing when libXdamage, libXfixes or an entry is missing
};

#undef WEVI_X_ENTRY

// Holds the process-wide trap for one call sequence: the error handler that swallows protocol
// errors is installed while it lives. Taken last, after any lock of the caller; never held
// across a blocking wait other than the X calls themselves.
class X11Trap {
 public:
  explicit X11Trap(const X11Lib& lib);
  ~X11Trap();
  X11Trap(const X11Trap&) = delete;
  X11Trap& operator=(const X11Trap&) = delete;
  // Reinstalls the previous handler and tells whether an X error arrived (once only).
  bool finish();

 private:
  const X11Lib& lib_;
  std::unique_lock<std::mutex> lock_;
  XErrorHandler previous_ = nullptr;
  bool finished_ = false;
};

// An X connection opened by `open_x11_display`; closed when it goes out of scope.
class X11Display {
 public:
  X11Display(const X11Lib& lib, Display* display);
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;
  Display* get() const { return display_; }
  // False once the connection to the server was lost.
  bool alive() const { return !dead_->load(); }

 private:
  const X11Lib& lib_;
  Display* display_;
  std::unique_ptr<std::atomic<bool>> dead_;
};

// Opens the display named by DISPLAY (`non_empty_env`) under the trap; nothing when DISPLAY is
// absent or holds a NUL byte, the library is missing, or the server refuses or errs.
std::unique_ptr<X11Display> open_x11_display(const HostEnv& env);

// Runs `op(display)` under the trap and reports its result and whether an X error arrived.
template <class Op>
auto with_error_trap(const X11Lib& lib, Display* display, Op&& op) {
  X11Trap trap(lib);
  auto value = op(display);
  const bool trapped = trap.finish();
  return std::pair{std::move(value), trapped};
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
