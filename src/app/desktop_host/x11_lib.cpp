#include "app/desktop_host/x11_lib.hpp"

#include <X11/Xlibint.h>
#include <dlfcn.h>

#include <csetjmp>
#include <string>
#include <vector>

namespace wevi_zivara_app_lib::desktop_host::platform {

namespace {

// The versioned name, then the unversioned one; each with all symbols bound at once, then lazily.
void* open_library(const char* versioned, const char* unversioned) {
  for (const char* name : {versioned, unversioned})
    for (int mode : {RTLD_NOW, RTLD_LAZY})
      if (void* h = ::dlopen(name, mode | RTLD_LOCAL)) return h;
  return nullptr;
}

template <class Fn>
bool bind(void* handle, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(::dlsym(handle, name));
  return slot != nullptr;
}

#define WEVI_BIND(handle, table, name) bind(handle, #name, table.name)

std::mutex& trap_mutex() {
  static std::mutex m;
  return m;
}
std::atomic<bool> g_trap_triggered{false};

int nonfatal_error_handler(Display*, XErrorEvent*) {
  g_trap_triggered.store(true);
  return 0;
}

void mark_connection_dead(Display*, void* flag) {
  if (flag != nullptr) static_cast<std::atomic<bool>*>(flag)->store(true);
}

// Connections whose server went away. They are never closed (see ~X11Display) but kept here,
// with the flag their exit handler may still set, so that they stay accounted for: one entry
// per lost server for the life of the process.
struct Abandoned {
  Display* display;
  std::unique_ptr<std::atomic<bool>> dead;
};
std::mutex& abandoned_mutex() {
  static std::mutex m;
  return m;
}
std::vector<Abandoned>& abandoned_connections() {
  static auto* list = new std::vector<Abandoned>;  // never destroyed: still held at exit
  return *list;
}
void abandon(Display* display, std::unique_ptr<std::atomic<bool>> dead) {
  std::lock_guard lock(abandoned_mutex());
  abandoned_connections().push_back({display, std::move(dead)});
}

// Set on a thread while it runs XOpenDisplay: where to go back to when the connection is lost
// during the open.
thread_local std::jmp_buf* t_opening = nullptr;

// Xlib calls the connection's exit handler right after this one (read before this runs), and
// the default exit handler ends the process. Connections we hold have a returning exit handler.
// One lost while XOpenDisplay still runs has the default one: jump back out of the open, giving
// up that half-opened connection (kept among the abandoned ones: its memory and descriptor are
// the price of the process going on). Only Xlib's C frames lie between, and the jump target is the opening frame
// itself.
int returning_io_error_handler(Display* display) {
  if (t_opening != nullptr && display != nullptr &&
      reinterpret_cast<_XDisplay*>(display)->exit_handler != mark_connection_dead) {
    abandon(display, nullptr);
    std::longjmp(*t_opening, 1);
  }
  return 0;
}

// libXext files every extension it finds on a display with the display's generic-event record,
// made (with a version query) at the first such find. When that version query fails, libXext
// frees the record yet leaves it on its list of displays, and every later extension query, on
// any display, walks the freed record. Made while the open still jumps back out on a loss (see
// above), the record is never given up that way: a loss during its query loses the open.
void make_generic_event_record(Display* display) {
  using Query = Bool (*)(Display*, int*, int*);
  static const Query query = []() -> Query {
    void* h = open_library("libXext.so.6", "libXext.so");
    return h == nullptr ? nullptr : reinterpret_cast<Query>(::dlsym(h, "XGEQueryExtension"));
  }();
  int event_base = 0, error_base = 0;
  if (query != nullptr) query(display, &event_base, &error_base);
}

}  // namespace

const X11Lib* X11Lib::get() {
  static const X11Lib* table = []() -> const X11Lib* {
    void* h = open_library("libX11.so.6", "libX11.so");
    if (h == nullptr) return nullptr;
    // Before any other Xlib call, so that separate connections may be used from several threads.
    if (auto init = reinterpret_cast<Status (*)()>(::dlsym(h, "XInitThreads"))) init();
    static X11Lib t;
    const bool ok = WEVI_BIND(h, t, XOpenDisplay) && WEVI_BIND(h, t, XCloseDisplay) &&
                    WEVI_BIND(h, t, XDefaultScreen) && WEVI_BIND(h, t, XRootWindow) && WEVI_BIND(h, t, XDisplayWidth) &&
                    WEVI_BIND(h, t, XDisplayHeight) && WEVI_BIND(h, t, XDefaultVisual) &&
                    WEVI_BIND(h, t, XDefaultDepth) && WEVI_BIND(h, t, XGetGeometry) && WEVI_BIND(h, t, XGetImage) &&
                    WEVI_BIND(h, t, XFlush) && WEVI_BIND(h, t, XSync) && WEVI_BIND(h, t, XFree) &&
                    WEVI_BIND(h, t, XSetErrorHandler) && WEVI_BIND(h, t, XSetIOErrorHandler) &&
                    WEVI_BIND(h, t, XSetIOErrorExitHandler) && WEVI_BIND(h, t, XKeysymToKeycode) &&
                    WEVI_BIND(h, t, XDisplayKeycodes) && WEVI_BIND(h, t, XGetKeyboardMapping) &&
                    WEVI_BIND(h, t, XChangeKeyboardMapping) && WEVI_BIND(h, t, XRefreshKeyboardMapping) &&
                    WEVI_BIND(h, t, XQueryPointer) && WEVI_BIND(h, t, XSelectInput) && WEVI_BIND(h, t, XPending) &&
                    WEVI_BIND(h, t, XNextEvent) && WEVI_BIND(h, t, XInternAtom);
    if (!ok) return nullptr;
    WEVI_BIND(h, t, XDestroyImage);
    t.XSetIOErrorHandler(returning_io_error_handler);
    return &t;
  }();
  return table;
}

const XShmLib* XShmLib::get() {
  static const XShmLib* table = []() -> const XShmLib* {
    void* h = open_library("libXext.so.6", "libXext.so");
    if (h == nullptr) return nullptr;
    static XShmLib t;
    if (!(WEVI_BIND(h, t, XShmQueryExtension) && WEVI_BIND(h, t, XShmCreateImage) && WEVI_BIND(h, t, XShmAttach) &&
          WEVI_BIND(h, t, XShmDetach) && WEVI_BIND(h, t, XShmGetImage)))
      return nullptr;
    // RTLD_DEFAULT is a null handle: it cannot double as "not found".
    void* libc = RTLD_DEFAULT;
    if (::dlsym(RTLD_DEFAULT, "shmget") == nullptr) {
      libc = open_library("libc.so.6", "libc.so");
      if (libc == nullptr) return nullptr;
    }
    if (!(WEVI_BIND(libc, t, shmget) && WEVI_BIND(libc, t, shmat) && WEVI_BIND(libc, t, shmdt) &&
          WEVI_BIND(libc, t, shmctl)))
      return nullptr;
    return &t;
  }();
  return table;
}

const XTestLib* XTestLib::get() {
  static const XTestLib* table = []() -> const XTestLib* {
    void* h = open_library("libXtst.so.6", "libXtst.so");
    if (h == nullptr) return nullptr;
    static XTestLib t;
    if (!(WEVI_BIND(h, t, XTestQueryExtension) && WEVI_BIND(h, t, XTestFakeMotionEvent) &&
          WEVI_BIND(h, t, XTestFakeRelativeMotionEvent) && WEVI_BIND(h, t, XTestFakeButtonEvent) &&
          WEVI_BIND(h, t, XTestFakeKeyEvent)))
      return nullptr;
    return &t;
  }();
  return table;
}

const XFixesLib* XFixesLib::get() {
  static const XFixesLib* table = []() -> const XFixesLib* {
    void* h = open_library("libXfixes.so.3", "libXfixes.so");
    if (h == nullptr) return nullptr;
    static XFixesLib t;
    if (!(WEVI_BIND(h, t, XFixesQueryExtension) && WEVI_BIND(h, t, XFixesQueryVersion) &&
          WEVI_BIND(h, t, XFixesGetCursorImage) && WEVI_BIND(h, t, XFixesSelectCursorInput)))
      return nullptr;
    return &t;
  }();
  return table;
}

const XDamageLib* XDamageLib::get() {
  static const XDamageLib* table = []() -> const XDamageLib* {
    void* h = open_library("libXdamage.so.1", "libXdamage.so");
    void* fixes = open_library("libXfixes.so.3", "libXfixes.so");
    if (h == nullptr || fixes == nullptr) return nullptr;
    static XDamageLib t;
    if (!(WEVI_BIND(h, t, XDamageQueryExtension) && WEVI_BIND(h, t, XDamageCreate) && WEVI_BIND(h, t, XDamageDestroy) &&
          WEVI_BIND(h, t, XDamageSubtract) && WEVI_BIND(fixes, t, XFixesCreateRegion) &&
          WEVI_BIND(fixes, t, XFixesDestroyRegion) && WEVI_BIND(fixes, t, XFixesFetchRegion)))
      return nullptr;
    return &t;
  }();
  return table;
}

#undef WEVI_BIND

X11Trap::X11Trap(const X11Lib& lib) : lib_(lib), lock_(trap_mutex()) {
  g_trap_triggered.store(false);
  previous_ = lib_.XSetErrorHandler(nonfatal_error_handler);
}

X11Trap::~X11Trap() { finish(); }

bool X11Trap::finish() {
  if (finished_) return false;
  finished_ = true;
  lib_.XSetErrorHandler(previous_);
  const bool trapped = g_trap_triggered.exchange(false);
  lock_.unlock();
  return trapped;
}

X11Display::X11Display(const X11Lib& lib, Display* display)
    : lib_(lib), display_(display), dead_(std::make_unique<std::atomic<bool>>(false)) {
  lib_.XSetIOErrorExitHandler(display_, mark_connection_dead, dead_.get());
}

// Under the trap too: libXext walks a process-wide list of displays per extension when one is
// closed, and that walk races with another thread's close or extension query. A connection
// whose server is gone is not closed: libXext's close hooks crash on one whose extension setup
// was cut short by the loss. It joins the abandoned connections, once per lost server.
X11Display::~X11Display() {
  if (!alive()) {
    abandon(display_, std::move(dead_));
    return;
  }
  X11Trap trap(lib_);
  lib_.XCloseDisplay(display_);
}

std::unique_ptr<X11Display> open_x11_display(const HostEnv& env) {
  const X11Lib* lib = X11Lib::get();
  if (lib == nullptr) return nullptr;
  const auto name = non_empty_env(env, "DISPLAY");
  if (!name || name->find('\0') != std::string::npos) return nullptr;
  Display* volatile display = nullptr;
  bool trapped = false;
  {
    X11Trap trap(*lib);
    std::jmp_buf lost;
    if (setjmp(lost) == 0) {
      t_opening = &lost;
      Display* opened = lib->XOpenDisplay(name->c_str());
      if (opened != nullptr) make_generic_event_record(opened);
      display = opened;  // only once nothing is left to jump out of
    }
    t_opening = nullptr;
    trapped = trap.finish();
  }
  if (display == nullptr) return nullptr;
  auto connection = std::make_unique<X11Display>(*lib, display);
  if (trapped) return nullptr;  // closed by the wrapper
  return connection;
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
