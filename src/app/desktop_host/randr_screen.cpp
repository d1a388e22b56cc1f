// Built outside the unity build: Xrandr.h brings Xutil.h, whose macros (XDestroyImage) would
// break the X11 table's users.
#include "app/desktop_host/randr_screen.hpp"

#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>

#include "app/desktop_host/x11_lib.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

namespace {

using wevi_proto::DisplaySize;

#define WEVI_X_ENTRY(name) decltype(&::name) name = nullptr

// RandR 1.5: outputs, modes and CRTCs, the screen's size, and monitors without an output.
struct XRandrLib {
  WEVI_X_ENTRY(XRRQueryExtension);
  WEVI_X_ENTRY(XRRQueryVersion);
  WEVI_X_ENTRY(XRRGetScreenResourcesCurrent);
  WEVI_X_ENTRY(XRRFreeScreenResources);
  WEVI_X_ENTRY(XRRGetOutputInfo);
  WEVI_X_ENTRY(XRRFreeOutputInfo);
  WEVI_X_ENTRY(XRRGetCrtcInfo);
  WEVI_X_ENTRY(XRRFreeCrtcInfo);
  WEVI_X_ENTRY(XRRGetScreenSizeRange);
  WEVI_X_ENTRY(XRRSetScreenSize);
  WEVI_X_ENTRY(XRRCreateMode);
  WEVI_X_ENTRY(XRRAddOutputMode);
  WEVI_X_ENTRY(XRRSetCrtcConfig);
  WEVI_X_ENTRY(XRRAllocateMonitor);
  WEVI_X_ENTRY(XRRSetMonitor);
  WEVI_X_ENTRY(XRRDeleteMonitor);

  static const XRandrLib* get();  // nothing when libXrandr or an entry is missing
};

#undef WEVI_X_ENTRY

template <class Fn>
bool bind(void* handle, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(::dlsym(handle, name));
  return slot != nullptr;
}
#define WEVI_BIND(handle, table, name) bind(handle, #name, table.name)

const XRandrLib* XRandrLib::get() {
  static const XRandrLib* table = []() -> const XRandrLib* {
    void* h = nullptr;
    for (const char* name : {"libXrandr.so.2", "libXrandr.so"})
      if (h == nullptr) h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return nullptr;
    static XRandrLib t;
    const bool ok = WEVI_BIND(h, t, XRRQueryExtension) && WEVI_BIND(h, t, XRRQueryVersion) &&
                    WEVI_BIND(h, t, XRRGetScreenResourcesCurrent) && WEVI_BIND(h, t, XRRFreeScreenResources) &&
                    WEVI_BIND(h, t, XRRGetOutputInfo) && WEVI_BIND(h, t, XRRFreeOutputInfo) &&
                    WEVI_BIND(h, t, XRRGetCrtcInfo) && WEVI_BIND(h, t, XRRFreeCrtcInfo) &&
                    WEVI_BIND(h, t, XRRGetScreenSizeRange) && WEVI_BIND(h, t, XRRSetScreenSize) &&
                    WEVI_BIND(h, t, XRRCreateMode) && WEVI_BIND(h, t, XRRAddOutputMode) &&
                    WEVI_BIND(h, t, XRRSetCrtcConfig) && WEVI_BIND(h, t, XRRAllocateMonitor) &&
                    WEVI_BIND(h, t, XRRSetMonitor) && WEVI_BIND(h, t, XRRDeleteMonitor);
    return ok ? &t : nullptr;
  }();
  return table;
}
#undef WEVI_BIND

// The screen's millimetres at 96 dots per inch.
int millimetres(std::uint32_t pixels) { return static_cast<int>(pixels * 254 / 960); }

std::string mode_name(DisplaySize s) { return fmt::format("{}x{}", s.width, s.height); }

struct Area {
  std::int64_t right = 0;
  std::int64_t bottom = 0;
  void include(std::int64_t x, std::int64_t y, std::uint32_t w, std::uint32_t h) {
    right = std::max(right, x + w);
    bottom = std::max(bottom, y + h);
  }
};

// One RandR call sequence on a connection, under the process-wide error trap: the tables, the
// root window and the current resources (freed at the end).
class Session {
 public:
  Session(const X11Lib& x, const XRandrLib& rr, Display* d) : x(x), rr(rr), d(d), trap_(x) {
    root = x.XRootWindow(d, x.XDefaultScreen(d));
    res = rr.XRRGetScreenResourcesCurrent(d, root);
  }
  ~Session() {
    if (res != nullptr) rr.XRRFreeScreenResources(res);
  }
  // Syncs and tells whether an X error arrived during the sequence.
  bool failed() {
    x.XSync(d, False);
    return trap_.finish();
  }
  // The output named `connector`, with its info (freed by the caller through `free_output`).
  std::pair<RROutput, XRROutputInfo*> find_output(std::string_view connector) {
    for (int i = 0; res != nullptr && i < res->noutput; ++i) {
      XRROutputInfo* info = rr.XRRGetOutputInfo(d, res, res->outputs[i]);
      if (info == nullptr) continue;
      if (std::string_view(info->name, static_cast<std::size_t>(info->nameLen)) == connector)
        return {res->outputs[i], info};
      rr.XRRFreeOutputInfo(info);
    }
    return {None, nullptr};
  }
  const XRRModeInfo* mode(RRMode id) const {
    for (int i = 0; res != nullptr && i < res->nmode; ++i)
      if (res->modes[i].id == id) return &res->modes[i];
    return nullptr;
  }
  DisplaySize screen_size() const {
    Window r = None;
    int px = 0, py = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    x.XGetGeometry(d, root, &r, &px, &py, &w, &h, &border, &depth);
    return {w, h};
  }
  DisplaySize largest_screen() const {
    int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
    rr.XRRGetScreenSizeRange(d, root, &min_w, &min_h, &max_w, &max_h);
    return {static_cast<std::uint32_t>(std::max(0, max_w)), static_cast<std::uint32_t>(std::max(0, max_h))};
  }
  // The area the active CRTCs cover, `skip` left out.
  Area outputs_area(RRCrtc skip = None) {
    Area a;
    for (int i = 0; res != nullptr && i < res->ncrtc; ++i) {
      if (res->crtcs[i] == skip) continue;
      XRRCrtcInfo* c = rr.XRRGetCrtcInfo(d, res, res->crtcs[i]);
      if (c == nullptr) continue;
      if (c->mode != None) a.include(c->x, c->y, c->width, c->height);
      rr.XRRFreeCrtcInfo(c);
    }
    return a;
  }
  void set_screen(DisplaySize s) {
    rr.XRRSetScreenSize(d, root, static_cast<int>(s.width), static_cast<int>(s.height), millimetres(s.width),
                        millimetres(s.height));
  }

  const X11Lib& x;
  const XRandrLib& rr;
  Display* d;
  Window root = None;
  XRRScreenResources* res = nullptr;

 private:
  X11Trap trap_;
};

void include_monitors(Area& a, const std::vector<RandrMonitor>& monitors) {
  for (const RandrMonitor& m : monitors) a.include(m.x, m.y, m.size.width, m.size.height);
}

bool fits(const Area& a, DisplaySize largest) { return a.right <= largest.width && a.bottom <= largest.height; }

DisplaySize size_of(const Area& a) {
  return {static_cast<std::uint32_t>(std::max<std::int64_t>(1, a.right)),
          static_cast<std::uint32_t>(std::max<std::int64_t>(1, a.bottom))};
}

}  // namespace

RandrScreen::RandrScreen(const HostEnv& env) : env_(env) {}
RandrScreen::~RandrScreen() = default;

X11Display* RandrScreen::connection() {
  if (XRandrLib::get() == nullptr) return nullptr;
  if (display_ && !display_->alive()) {
    display_.reset();
    monitors_.clear();  // the lost server took them along
  }
  if (!display_) display_ = open_x11_display(env_);
  return display_.get();
}

std::optional<DisplaySize> RandrScreen::framebuffer_output_limit(std::string_view connector) {
  std::lock_guard lock(mutex_);
  X11Display* display = connection();
  if (display == nullptr) return std::nullopt;
  Session s(*X11Lib::get(), *XRandrLib::get(), display->get());
  auto [output, info] = s.find_output(connector);
  // The server's own mode of such an output has no pixel clock; the ones added here have one.
  bool framebuffer = false;
  if (info != nullptr) {
    for (int i = 0; i < info->nmode && !framebuffer; ++i) {
      const XRRModeInfo* m = s.mode(info->modes[i]);
      framebuffer = m != nullptr && m->dotClock == 0;
    }
    s.rr.XRRFreeOutputInfo(info);
  }
  const DisplaySize largest = s.largest_screen();
  if (s.failed() || !framebuffer) return std::nullopt;
  return largest;
}

std::expected<void, std::string> RandrScreen::set_output_size(std::string_view connector, DisplaySize size) {
  std::lock_guard lock(mutex_);
  X11Display* display = connection();
  if (display == nullptr) return std::unexpected("the X display cannot be reached for RandR");
  Session s(*X11Lib::get(), *XRandrLib::get(), display->get());
  auto [output, info] = s.find_output(connector);
  if (info == nullptr) return std::unexpected(fmt::format("the X server has no output named {}", connector));
  XRRCrtcInfo* crtc = info->crtc == None ? nullptr : s.rr.XRRGetCrtcInfo(s.d, s.res, info->crtc);
  std::string error;
  if (crtc == nullptr) {
    error = fmt::format("the output {} is switched off", connector);
  } else {
    Area needed = s.outputs_area(info->crtc);
    needed.include(crtc->x, crtc->y, size.width, size.height);
    include_monitors(needed, monitors_);
    const DisplaySize largest = s.largest_screen();
    if (!fits(needed, largest)) {
      error =
          fmt::format("the X screen can be at most {}x{}; choose a smaller resolution", largest.width, largest.height);
    } else {
      const std::string name = mode_name(size);
      RRMode mode = None;
      for (int i = 0; i < s.res->nmode && mode == None; ++i)
        if (s.res->modes[i].width == size.width && s.res->modes[i].height == size.height &&
            std::string_view(s.res->modes[i].name, s.res->modes[i].nameLength) == name)
          mode = s.res->modes[i].id;
      if (mode == None) {
        // Simple 60 Hz timings: a framebuffer-only server shows no picture, so only the size counts.
        XRRModeInfo m{};
        m.width = size.width;
        m.height = size.height;
        m.hSyncStart = size.width + 48;
        m.hSyncEnd = size.width + 80;
        m.hTotal = size.width + 160;
        m.vSyncStart = size.height + 3;
        m.vSyncEnd = size.height + 9;
        m.vTotal = size.height + 30;
        m.dotClock = std::uint64_t{m.hTotal} * m.vTotal * 60;
        m.name = const_cast<char*>(name.c_str());
        m.nameLength = static_cast<unsigned>(name.size());
        mode = s.rr.XRRCreateMode(s.d, s.root, &m);
      }
      if (std::find(info->modes, info->modes + info->nmode, mode) == info->modes + info->nmode)
        s.rr.XRRAddOutputMode(s.d, output, mode);
      // The screen first grows to hold the new size, then shrinks around the result.
      const DisplaySize now = s.screen_size();
      const DisplaySize want = size_of(needed);
      if (want.width > now.width || want.height > now.height)
        s.set_screen({std::max(now.width, want.width), std::max(now.height, want.height)});
      s.rr.XRRSetCrtcConfig(s.d, s.res, info->crtc, CurrentTime, crtc->x, crtc->y, mode, crtc->rotation, crtc->outputs,
                            crtc->noutput);
      s.set_screen(want);
    }
    s.rr.XRRFreeCrtcInfo(crtc);
  }
  s.rr.XRRFreeOutputInfo(info);
  if (s.failed() && error.empty())
    error = fmt::format("the X server refused {}x{} for {}", size.width, size.height, connector);
  if (!error.empty()) return std::unexpected(std::move(error));
  return {};
}

std::expected<RandrMonitor, RandrRefusal> RandrScreen::add_monitor(DisplaySize size) {
  std::lock_guard lock(mutex_);
  X11Display* display = connection();
  if (display == nullptr) return std::unexpected(RandrRefusal{RandrRefusal::Kind::NoMonitors, "no X connection"});
  const X11Lib& x = *X11Lib::get();
  const XRandrLib& rr = *XRandrLib::get();
  int major = 0, minor = 0;
  {
    int event_base = 0, error_base = 0;
    auto [ok, trapped] = with_error_trap(x, display->get(), [&](Display* d) {
      return rr.XRRQueryExtension(d, &event_base, &error_base) && rr.XRRQueryVersion(d, &major, &minor);
    });
    if (!ok || trapped || major < 1 || (major == 1 && minor < 5))
      return std::unexpected(RandrRefusal{RandrRefusal::Kind::NoMonitors, "no RandR 1.5"});
  }
  Session s(x, rr, display->get());
  Area area = s.outputs_area();
  include_monitors(area, monitors_);
  RandrMonitor made{fmt::format("VIRTUAL-WEVI-{}", next_monitor_), static_cast<std::int32_t>(area.right), 0, size};
  Area needed = area;
  needed.include(made.x, made.y, size.width, size.height);
  const DisplaySize largest = s.largest_screen();
  if (!fits(needed, largest)) {
    const DisplaySize want = size_of(needed);
    s.failed();
    return std::unexpected(RandrRefusal{
        RandrRefusal::Kind::NoRoom,
        fmt::format(
            "the X screen can grow to at most {}x{}, and a {}x{} display beside the others needs {}x{}; lower a "
            "display's resolution or ask for a smaller one",
            largest.width, largest.height, size.width, size.height, want.width, want.height)});
  }
  s.set_screen(size_of(needed));
  XRRMonitorInfo* m = rr.XRRAllocateMonitor(s.d, 0);
  if (m != nullptr) {
    m->name = x.XInternAtom(s.d, made.name.c_str(), False);
    m->x = made.x;
    m->y = made.y;
    m->width = static_cast<int>(size.width);
    m->height = static_cast<int>(size.height);
    m->mwidth = millimetres(size.width);
    m->mheight = millimetres(size.height);
    rr.XRRSetMonitor(s.d, s.root, m);
    x.XFree(m);
  }
  if (s.failed() || m == nullptr)
    return std::unexpected(RandrRefusal{RandrRefusal::Kind::Refused, "the X server refused the monitor " + made.name});
  ++next_monitor_;
  monitors_.push_back(made);
  return made;
}

void RandrScreen::remove_monitors() {
  std::lock_guard lock(mutex_);
  if (monitors_.empty()) return;
  X11Display* display = connection();
  if (display == nullptr) return;
  Session s(*X11Lib::get(), *XRandrLib::get(), display->get());
  for (const RandrMonitor& m : monitors_)
    s.rr.XRRDeleteMonitor(s.d, s.root, s.x.XInternAtom(s.d, m.name.c_str(), False));
  monitors_.clear();
  s.set_screen(size_of(s.outputs_area()));
  s.failed();  // a monitor the server dropped already is gone all the same
}

std::vector<RandrMonitor> RandrScreen::monitors() {
  std::lock_guard lock(mutex_);
  if (display_ && !display_->alive()) monitors_.clear();
  return monitors_;
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
