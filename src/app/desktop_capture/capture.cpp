#include "app/desktop_capture/capture.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "app/desktop_capture/frame_convert.hpp"
#include "app/desktop_capture/frame_pool.hpp"
#include "app/desktop_host/monitor_parse.hpp"
#include "app/desktop_host/runner.hpp"
#include "app/desktop_host/x11_lib.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

namespace {

constexpr std::uint32_t clamp_fps(std::uint32_t fps) { return std::clamp<std::uint32_t>(fps, 12, 120); }

bool same_target(const DesktopMonitorInfo& a, const DesktopMonitorInfo& b) {
  return a.id == b.id && a.width == b.width && a.height == b.height && a.x == b.x && a.y == b.y;
}

void destroy_image(const X11Lib& lib, XImage* image) {
  if (lib.XDestroyImage != nullptr)
    lib.XDestroyImage(image);
  else
    image->f.destroy_image(image);
}

XImageLayout layout_of(const XImage& image) {
  return {static_cast<std::uint32_t>(image.width),
          static_cast<std::uint32_t>(image.height),
          static_cast<std::uint32_t>(image.bytes_per_line),
          static_cast<std::uint32_t>(image.bits_per_pixel),
          image.red_mask,
          image.blue_mask};
}

// A shared-memory image attached to the X server; released in the order the server needs.
class ShmSegment {
 public:
  ShmSegment(const X11Lib& lib, const XShmLib& shm, X11Display& display) : lib_(lib), shm_(shm), display_(display) {}
  ~ShmSegment() {
    if (attached_ && display_.alive()) {
      X11Trap trap(lib_);
      shm_.XShmDetach(display_.get(), &info_);
      lib_.XSync(display_.get(), False);
    }
    attached_ = false;
    if (image_ != nullptr) {
      image_->data = nullptr;  // the shared memory is not heap
      destroy_image(lib_, image_);
    }
    if (info_.shmaddr != nullptr && info_.shmaddr != reinterpret_cast<char*>(-1)) shm_.shmdt(info_.shmaddr);
    if (info_.shmid >= 0 && !removed_) shm_.shmctl(info_.shmid, IPC_RMID, nullptr);
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  // The image of w x h attached to the server, or false (everything made so far is released
  // by the destructor).
  bool create(Visual* visual, int depth, unsigned w, unsigned h) {
    info_.shmid = -1;
    info_.shmaddr = nullptr;
    info_.readOnly = False;
    {
      X11Trap trap(lib_);
      image_ =
          shm_.XShmCreateImage(display_.get(), visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info_, w, h);
      if (trap.finish() || image_ == nullptr) return false;
    }
    const std::size_t bytes =
        std::max<std::size_t>(static_cast<std::size_t>(image_->bytes_per_line) * image_->height, 4096);
    info_.shmid = shm_.shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (info_.shmid < 0) return false;
    void* addr = shm_.shmat(info_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) return false;
    info_.shmaddr = static_cast<char*>(addr);
    image_->data = info_.shmaddr;
    bool ok = false;
    {
      X11Trap trap(lib_);
      ok = shm_.XShmAttach(display_.get(), &info_) != 0;
      lib_.XSync(display_.get(), False);
      ok = !trap.finish() && ok && display_.alive();
    }
    attached_ = ok;
    shm_.shmctl(info_.shmid, IPC_RMID, nullptr);  // gone once the last user detaches
    removed_ = true;
    return ok;
  }

  bool grab(Window root, int x0, int y0) {
    X11Trap trap(lib_);
    const bool ok = shm_.XShmGetImage(display_.get(), root, image_, x0, y0, AllPlanes) != 0;
    return !trap.finish() && ok && display_.alive();
  }

  XImage* image() const { return image_; }
  unsigned width() const { return static_cast<unsigned>(image_->width); }
  unsigned height() const { return static_cast<unsigned>(image_->height); }

 private:
  const X11Lib& lib_;
  const XShmLib& shm_;
  X11Display& display_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
  bool removed_ = false;
};

using Crop = FrameRect;

struct X11Session {
  X11Session(const X11Lib& l, std::unique_ptr<X11Display> d) : lib(l), display(std::move(d)) {}
  const X11Lib& lib;
  std::unique_ptr<X11Display> display;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 24;
  bool use_shm = false;
  bool draw_cursor = false;
  // The root's size: asked once, then followed through its ConfigureNotify events, so that a
  // round costs one round trip to the server (the grab) rather than two.
  unsigned root_width = 0, root_height = 0;
  // The root's damage (reported when it turns non-empty) and whether a report came since it was
  // last read; none without the extension.
  Damage damage = 0;
  int damage_event = 0;
  bool damaged = true;
  std::unique_ptr<ShmSegment> shm;  // declared after the display: released before it

  ~X11Session() {
    shm.reset();
    if (damage != 0 && display->alive()) {
      X11Trap trap(lib);
      XDamageLib::get()->XDamageDestroy(display->get(), damage);
      lib.XSync(display->get(), False);
    }
  }
};

std::unique_ptr<X11Session> open_session(const HostEnv& env, bool allow_shm, bool allow_damage) {
  const X11Lib* lib = X11Lib::get();
  if (lib == nullptr) return nullptr;
  auto display = open_x11_display(env);
  if (!display) return nullptr;
  auto s = std::make_unique<X11Session>(*lib, std::move(display));
  Display* d = s->display->get();
  {
    X11Trap trap(*lib);
    const int screen = lib->XDefaultScreen(d);
    s->root = lib->XRootWindow(d, screen);
    s->visual = lib->XDefaultVisual(d, screen);
    s->depth = std::max(24, lib->XDefaultDepth(d, screen));
    Window root_return = 0;
    int rx = 0, ry = 0;
    unsigned border = 0, depth = 0;
    const bool geometry = s->root != 0 && lib->XGetGeometry(d, s->root, &root_return, &rx, &ry, &s->root_width,
                                                            &s->root_height, &border, &depth) != 0;
    if (s->root != 0) lib->XSelectInput(d, s->root, StructureNotifyMask);
    if (trap.finish() || !geometry || s->visual == nullptr || s->root == 0 || !s->display->alive()) return nullptr;
  }
  if (const XShmLib* shm = XShmLib::get(); shm != nullptr && allow_shm) {
    X11Trap trap(*lib);
    const bool found = shm->XShmQueryExtension(d) != 0;
    s->use_shm = !trap.finish() && found;
  }
  if (const XFixesLib* fixes = XFixesLib::get()) {
    X11Trap trap(*lib);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    const bool found = fixes->XFixesQueryExtension(d, &event_base, &error_base) != 0 &&
                       fixes->XFixesQueryVersion(d, &major, &minor) != 0 && major >= 2;
    s->draw_cursor = !trap.finish() && found;
  }
  if (const XDamageLib* damage = XDamageLib::get(); damage != nullptr && allow_damage) {
    X11Trap trap(*lib);
    int error_base = 0;
    if (damage->XDamageQueryExtension(d, &s->damage_event, &error_base) != 0)
      s->damage = damage->XDamageCreate(d, s->root, XDamageReportNonEmpty);
    lib->XSync(d, False);
    if (trap.finish() || !s->display->alive()) s->damage = 0;  // a failed create left nothing to destroy
  }
  return s;
}

}  // namespace

// The capture thread's own state: the X session, the buffers (the one being filled, the frames
// published before it that may be filled again), and the last hash.
struct ScreenCapture::Grabber {
  std::unique_ptr<X11Session> session;
  FramePool pool;
  std::uint64_t published_number = 0;  // the published frame's number in the pool; 0: not a base
  std::uint64_t run = 0;               // the capture run the round in progress began in
  std::optional<DesktopMonitorInfo> last_target;
  std::optional<std::uint64_t> previous_hash;
  // The frame that damage reports are counted from: the monitor as the X server showed it at
  // the last round (the published frame, full size, no pointer), with its crop. None until a
  // whole grab of the session made it so.
  FrameBytes base;
  Crop base_crop{};
  // The previous hash is that of `base`, not yet computed (a damage round published it).
  bool hash_of_base = false;
  std::vector<std::uint8_t> rect;  // one damaged rectangle's pixels

  void forget_previous() {
    previous_hash.reset();
    hash_of_base = false;
  }
  void drop() {
    session.reset();
    pool.clear();
    published_number = 0;
    base.reset();
    forget_previous();
  }
};

ScreenCapture::ScreenCapture(LinuxDesktop& desktop, CaptureOptions options)
    : desktop_(desktop),
      options_(options),
      origin_(desktop.env().clock->now()),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ScreenCapture::~ScreenCapture() {
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
  }
  notify();
  if (thread_.joinable()) thread_.join();
}

void ScreenCapture::notify() {
  cv_.notify_all();
  if (wake_fd_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd_.get(), &one, sizeof one);  // full only when already signalled
  }
}

std::uint64_t ScreenCapture::monotonic_ms() const {
  const auto d = desktop_.env().clock->now() - origin_;
  return d.count() <= 0 ? 0
                        : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void ScreenCapture::spawn_if_needed(std::unique_lock<std::mutex>& lock) {
  if (thread_started_) return;
  thread_started_ = true;
  lock.unlock();
  try {
    std::thread t([this] {
      ::pthread_setname_np(::pthread_self(), "wevi-linux-cap");
      run();
    });
    std::lock_guard relock(mutex_);
    thread_ = std::move(t);
  } catch (const std::system_error&) {
    // No thread: capture stays off; thread_started stays set.
  }
  lock.lock();
}

void ScreenCapture::wake_capture(std::uint32_t fps) {
  stamp_poll();
  if (fps != 0) target_fps.store(clamp_fps(fps));
  {
    std::unique_lock lock(mutex_);
    force_keyframe_ = true;
    if (!active_) {
      std::optional<DesktopMonitorInfo> target = monitor_;
      if (!target) {
        auto listed = desktop_.list_monitors();
        if (!listed.empty()) target = listed.front();
      }
      if (target) {
        monitor_ = std::move(target);
        active_ = true;
        spawn_if_needed(lock);
      }
    }
  }
  notify();
}

bool ScreenCapture::ensure_capture_started(const DesktopMonitorInfo& monitor, std::uint32_t fps) {
  if (!desktop_.permission_status().screen_capture_granted) return false;
  stamp_poll();
  target_fps.store(clamp_fps(fps));
  {
    std::unique_lock lock(mutex_);
    if (!(active_ && monitor_ && same_target(*monitor_, monitor))) force_keyframe_ = true;
    monitor_ = monitor;
    active_ = true;
    spawn_if_needed(lock);
  }
  notify();
  return true;
}

std::optional<CapturedRgbaFrame> ScreenCapture::take_captured_rgba(std::uint32_t last_seq) {
  stamp_poll();
  std::lock_guard lock(mutex_);
  if (!frame_) return std::nullopt;
  if (!is_newer_frame_seq(frame_seq_, last_seq)) return std::nullopt;
  return CapturedRgbaFrame{frame_width_, frame_height_, frame_seq_, frame_, frame_id_};
}

std::optional<std::vector<FrameRect>> ScreenCapture::changed_between(std::uint64_t since, std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  if (since == 0 || since > id || published_.empty()) return std::nullopt;
  const std::uint64_t oldest = published_.front().id;
  if (since < oldest || id > published_.back().id) return std::nullopt;
  std::vector<FrameRect> out;
  for (std::uint64_t n = since + 1; n <= id; ++n) {
    const auto& changed = published_[n - oldest].changed;
    if (!changed) return std::nullopt;
    out.insert(out.end(), changed->begin(), changed->end());
  }
  return out;
}

void ScreenCapture::set_pace(std::uint32_t fps) {
  target_fps.store(clamp_fps(fps));
  {
    std::lock_guard lock(mutex_);  // a round between its check and its wait sees the new rate
  }
  notify();
}

void ScreenCapture::request_h264_keyframe() {
  {
    std::lock_guard lock(mutex_);
    force_keyframe_ = true;
  }
  notify();
}

void ScreenCapture::stop_capture() {
  {
    std::lock_guard lock(mutex_);
    active_ = false;
    ++run_;
    frame_.reset();
    seq_.store(0);
  }
  notify();
}

bool ScreenCapture::active() {
  std::lock_guard lock(mutex_);
  return active_;
}

namespace {

enum class X11Grab { Frame, Lost };

// The time of each stage of a round, taken lap by lap.
class StageClock {
 public:
  explicit StageClock(const wevi_zivara::rt::Clock& clock) : clock_(clock), mark_(clock.now()) {}
  std::uint64_t lap() {
    const auto now = clock_.now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - mark_).count();
    mark_ = now;
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  }

 private:
  const wevi_zivara::rt::Clock& clock_;
  wevi_zivara::rt::MonoTime mark_;
};

struct X11Stages {
  std::uint64_t grab_ns = 0, convert_ns = 0;
};

// The root's current size (its size changes arrive as events, read without waiting) and the
// monitor cropped to it.
std::optional<Crop> crop_to_root(X11Session& s, const DesktopMonitorInfo& m) {
  {
    X11Trap trap(s.lib);
    while (s.display->alive() && s.lib.XPending(s.display->get()) > 0) {
      XEvent e;
      s.lib.XNextEvent(s.display->get(), &e);
      if (e.type == ConfigureNotify && e.xconfigure.window == s.root) {
        s.root_width = static_cast<unsigned>(std::max(0, e.xconfigure.width));
        s.root_height = static_cast<unsigned>(std::max(0, e.xconfigure.height));
      }
      if (s.damage != 0 && e.type == s.damage_event + XDamageNotify) s.damaged = true;
    }
    if (trap.finish() || !s.display->alive()) return std::nullopt;
  }
  const unsigned rw = s.root_width, rh = s.root_height;
  if (rw < 64 || rh < 64) return std::nullopt;
  const std::int64_t x0 = std::clamp<std::int64_t>(m.x, 0, rw - 1), y0 = std::clamp<std::int64_t>(m.y, 0, rh - 1);
  const unsigned w = std::min<std::int64_t>(m.width, rw - x0), h = std::min<std::int64_t>(m.height, rh - y0);
  if (w < 64 || h < 64) return std::nullopt;
  return Crop{static_cast<int>(x0), static_cast<int>(y0), w, h};
}

void draw_pointer(const X11Session& s, std::vector<std::uint8_t>& rgba, const Crop& c) {
  const XFixesLib* fixes = XFixesLib::get();
  if (fixes == nullptr) return;
  X11Trap trap(s.lib);
  XFixesCursorImage* cursor = fixes->XFixesGetCursorImage(s.display->get());
  const bool trapped = trap.finish();
  if (cursor == nullptr) return;
  if (!trapped && cursor->width >= 1 && cursor->width <= 256 && cursor->height >= 1 && cursor->height <= 256 &&
      cursor->pixels != nullptr)
    desktop_host::draw_cursor_argb(rgba, c.w, c.h, cursor->pixels, cursor->width, cursor->height,
                                   std::int64_t{cursor->x} - c.x0 - cursor->xhot,
                                   std::int64_t{cursor->y} - c.y0 - cursor->yhot);
  s.lib.XFree(cursor);
}

// The monitor's pixels in the session's shared image (kept by the session), when shared memory
// works; a failure turns it off for the session.
XImage* grab_shared(X11Session& s, const Crop& c) {
  if (!s.use_shm) return nullptr;
  if (s.shm && (s.shm->width() != c.w || s.shm->height() != c.h)) s.shm.reset();
  if (!s.shm) {
    s.shm = std::make_unique<ShmSegment>(s.lib, *XShmLib::get(), *s.display);
    if (!s.shm->create(s.visual, s.depth, c.w, c.h)) {
      s.shm.reset();
      s.use_shm = false;
      return nullptr;
    }
  }
  if (!s.shm->grab(s.root, c.x0, c.y0)) {
    s.shm.reset();
    s.use_shm = false;
    return nullptr;
  }
  XImage* image = s.shm->image();
  return image->data != nullptr && image->width > 0 && image->height > 0 ? image : nullptr;
}

struct ImageRelease {
  const X11Lib* lib;
  void operator()(XImage* image) const { destroy_image(*lib, image); }
};
using OwnedImage = std::unique_ptr<XImage, ImageRelease>;

// The monitor's pixels in an image of XGetImage's own.
OwnedImage grab_copied(X11Session& s, const Crop& c) {
  if (!s.display->alive()) return OwnedImage(nullptr, ImageRelease{&s.lib});
  X11Trap trap(s.lib);
  OwnedImage image(s.lib.XGetImage(s.display->get(), s.root, c.x0, c.y0, c.w, c.h, AllPlanes, ZPixmap),
                   ImageRelease{&s.lib});
  if (trap.finish() || (image && image->data == nullptr)) image.reset();
  return image;
}

bool convert_image(const XImage& image, std::vector<std::uint8_t>& out, desktop_host::FrameHasher* hash) {
  return swizzle_bgra_to_rgba_into(reinterpret_cast<const std::uint8_t*>(image.data),
                                   static_cast<std::size_t>(image.bytes_per_line) * image.height, layout_of(image), out,
                                   hash);
}

// One X11 grab of the monitor into `out`, shared memory first, then XGetImage; `hash` is fed
// the converted bytes when given and the frame is taken as it is.
X11Grab grab_x11(X11Session& s, const DesktopMonitorInfo& m, bool with_cursor, std::vector<std::uint8_t>& out,
                 desktop_host::FrameHasher* hash, Crop& crop, StageClock& clock, X11Stages& stages) {
  const auto c = crop_to_root(s, m);
  if (!c) return X11Grab::Lost;
  crop = *c;
  bool converted = false;
  if (const XImage* shared = grab_shared(s, *c)) {
    stages.grab_ns += clock.lap();
    converted = convert_image(*shared, out, hash);
    stages.convert_ns += clock.lap();
  }
  if (!converted) {
    const OwnedImage copied = grab_copied(s, *c);
    stages.grab_ns += clock.lap();
    converted = copied && convert_image(*copied, out, hash);
    stages.convert_ns += clock.lap();
    if (!converted) return X11Grab::Lost;
  }
  if (with_cursor && s.draw_cursor) draw_pointer(s, out, *c);
  stages.convert_ns += clock.lap();
  return s.display->alive() ? X11Grab::Frame : X11Grab::Lost;
}

// More damaged rectangles than this are grabbed as their bounding box: one round trip each.
constexpr std::size_t kMaxDamageRects = 16;

// The damage reported since the last call (and cleared on the server, before any grab that
// follows), clipped to the crop, in frame coordinates; nothing when the server refused.
std::optional<std::vector<Crop>> take_damage(X11Session& s, const Crop& c) {
  const XDamageLib& lib = *XDamageLib::get();
  Display* d = s.display->get();
  std::vector<Crop> out;
  bool trapped = false;
  {
    X11Trap trap(s.lib);
    const XserverRegion region = lib.XFixesCreateRegion(d, nullptr, 0);
    lib.XDamageSubtract(d, s.damage, None, region);
    int n = 0;
    XRectangle* rects = lib.XFixesFetchRegion(d, region, &n);
    lib.XFixesDestroyRegion(d, region);
    trapped = trap.finish();
    for (int i = 0; rects != nullptr && i < n; ++i) {
      const int x0 = std::max<int>(rects[i].x, c.x0), y0 = std::max<int>(rects[i].y, c.y0);
      const int x1 = std::min<int>(rects[i].x + rects[i].width, c.x0 + static_cast<int>(c.w));
      const int y1 = std::min<int>(rects[i].y + rects[i].height, c.y0 + static_cast<int>(c.h));
      if (x1 > x0 && y1 > y0)
        out.push_back({x0 - c.x0, y0 - c.y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0)});
    }
    if (rects != nullptr) s.lib.XFree(rects);
  }
  s.damaged = false;
  if (trapped || !s.display->alive()) return std::nullopt;
  if (out.size() > kMaxDamageRects) {
    Crop box = out.front();
    for (const Crop& r : out) {
      const int x1 = std::max(box.x0 + static_cast<int>(box.w), r.x0 + static_cast<int>(r.w));
      const int y1 = std::max(box.y0 + static_cast<int>(box.h), r.y0 + static_cast<int>(r.h));
      box.x0 = std::min(box.x0, r.x0);
      box.y0 = std::min(box.y0, r.y0);
      box.w = static_cast<unsigned>(x1 - box.x0);
      box.h = static_cast<unsigned>(y1 - box.y0);
    }
    out = {box};
  }
  return out;
}

// Rectangle `r` of the frame (crop `c` of the root) as RGBA rows in `out`: through the
// session's shared image, used for the rectangle's size alone (32-bit pixels, so its rows are
// the rectangle's width apart), else XGetImage.
bool grab_rect(X11Session& s, const Crop& c, const Crop& r, std::vector<std::uint8_t>& out) {
  if (s.use_shm && s.shm && s.shm->image()->bits_per_pixel == 32) {
    XImage& image = *s.shm->image();
    const int width = image.width, height = image.height, stride = image.bytes_per_line;
    image.width = static_cast<int>(r.w);
    image.height = static_cast<int>(r.h);
    image.bytes_per_line = static_cast<int>(r.w * 4);
    const bool grabbed = s.shm->grab(s.root, c.x0 + r.x0, c.y0 + r.y0);
    const bool converted = grabbed && convert_image(image, out, nullptr);
    image.width = width;
    image.height = height;
    image.bytes_per_line = stride;
    if (grabbed) return converted;
    s.shm.reset();
    s.use_shm = false;
  }
  const OwnedImage copied = grab_copied(s, {c.x0 + r.x0, c.y0 + r.y0, r.w, r.h});
  return copied && convert_image(*copied, out, nullptr);
}

std::optional<PpmImage> grab_grim(const HostEnv& env, const DesktopMonitorInfo& m) {
  std::vector<std::vector<std::string>> forms;
  if (auto connector = extract_connector_from_monitor_name(m.name))
    forms.push_back({"-o", *connector, "-t", "ppm", "-"});
  forms.push_back({"-g", fmt::format("{},{} {}x{}", m.x, m.y, m.width, m.height), "-t", "ppm", "-"});
  forms.push_back({"-t", "ppm", "-"});
  for (const auto& args : forms) {
    const auto out = run_command_stdout_bounded(env, "grim", args, kGrimTimeout, kGrimMaxBytes);
    if (!out) continue;
    auto image = parse_ppm_p6_to_rgba(std::span(reinterpret_cast<const std::uint8_t*>(out->data()), out->size()));
    if (image) return std::move(*image);
  }
  return std::nullopt;
}

}  // namespace

// Publishes `produced` (w x h, the pool's frame `number`, 0 when not a base) with the next
// sequence number; a `produced` that is the work buffer is replaced by one no reader holds.
void ScreenCapture::publish(Grabber& g, std::shared_ptr<std::vector<std::uint8_t>> produced, std::uint32_t width,
                            std::uint32_t height, std::uint64_t number,
                            std::optional<std::span<const FrameRect>> changed) {
  FrameBytes replaced;
  std::uint32_t next = 0;
  {
    std::lock_guard publish(mutex_);
    if (g.run != run_) return;  // stopped since the round began
    // On from the last number published, also across a stop: a count begun again at 1 would
    // give a new picture a number its readers already hold, which they take as no change.
    next = frame_seq_ + 1;
    if (next == 0) next = 1;
    // Changes count from the frame published before, of this size; after a stop there is none.
    if (!frame_ || frame_width_ != width || frame_height_ != height) changed.reset();
    replaced = std::exchange(frame_, produced);
    frame_width_ = width;
    frame_height_ = height;
    frame_seq_ = next;
    ++frame_id_;
    published_.push_back(
        {frame_id_, changed ? std::optional(std::vector<FrameRect>(changed->begin(), changed->end())) : std::nullopt});
    if (published_.size() > kChangedHistory) published_.pop_front();
  }
  seq_.store(next);
  frame_signal_.publish();
  const std::uint64_t replaced_number = std::exchange(g.published_number, number);
  if (produced == g.pool.work()) g.pool.next_work(std::move(replaced), replaced_number);
}

// A round from the X server's damage reports: only what they name is grabbed, compared with the
// base and, when it differs, laid over a copy of the base, which is then published. Nothing when
// the round must grab the whole monitor (no base of this crop yet).
std::optional<ScreenCapture::Round> ScreenCapture::damage_round(Grabber& g, const DesktopMonitorInfo& target,
                                                                bool forced) {
  X11Session& s = *g.session;
  const auto c = crop_to_root(s, target);  // reads the reports that have come
  if (!c || !g.base || g.base_crop != *c) return std::nullopt;
  Round round;
  round.settled = true;
  if (!s.damaged && !forced) {  // nothing changed: no grab at all
    round.grabbed = false;
    return round;
  }
  StageClock clock(*desktop_.env().clock);
  std::uint64_t grab_ns = 0, convert_ns = 0;
  auto rects = s.damaged ? take_damage(s, *c) : std::vector<Crop>{};
  // A copy of the base in the work buffer (which no reader holds) with the rectangles that
  // differ laid over it, once one does.
  std::vector<Crop> laid;
  for (std::size_t i = 0; rects && i < rects->size(); ++i) {
    const Crop& r = (*rects)[i];
    grab_ns += clock.lap();
    if (!grab_rect(s, *c, r, g.rect)) rects.reset();
    grab_ns += clock.lap();
    if (!rects) break;
    const std::size_t row = std::size_t{r.w} * 4;
    auto offset = [&](unsigned y) { return ((std::size_t{r.y0 + y} * c->w) + r.x0) * 4; };
    unsigned y = 0;
    while (y < r.h && std::memcmp(g.base->data() + offset(y), g.rect.data() + y * row, row) == 0) ++y;
    if (y < r.h && laid.empty() && r == Crop{0, 0, c->w, c->h}) {
      // The whole monitor (a video played full screen): the grabbed pixels become the work
      // buffer as they are, without copying the base in and these over it.
      g.pool.work_overwritten();
      std::swap(*g.pool.work(), g.rect);
      laid.push_back(r);
    } else if (y < r.h) {  // it differs
      if (laid.empty()) g.pool.copy_base_into_work(*g.base, c->w);
      laid.push_back(r);
      std::uint8_t* work = g.pool.work()->data();
      for (y = 0; y < r.h; ++y) std::memcpy(work + offset(y), g.rect.data() + y * row, row);
    }
    convert_ns += clock.lap();
  }
  if (!rects || !s.display->alive()) {
    g.session.reset();  // lost or refused: the next round opens a new session and grabs it whole
    g.base.reset();
    return round;
  }
  if (!laid.empty() || forced) {
    // Unchanged yet forced: the same pixels again.
    const bool patched = !laid.empty();
    auto produced = patched ? g.pool.work() : std::const_pointer_cast<std::vector<std::uint8_t>>(g.base);
    const std::uint64_t number = patched ? g.pool.new_base(std::span<const Crop>(laid)) : g.published_number;
    g.base = produced;
    g.forget_previous();
    g.hash_of_base = true;
    publish(g, std::move(produced), c->w, c->h, number, std::span<const Crop>(laid));
  }
  stages_.grab.fetch_add(grab_ns, std::memory_order_relaxed);
  stages_.convert.fetch_add(convert_ns, std::memory_order_relaxed);
  stages_.publish.fetch_add(clock.lap(), std::memory_order_relaxed);
  stages_.rounds.fetch_add(1);
  return round;
}

// One round: from damage reports where they serve, else grab (X11, else grim), convert, shrink,
// hash, and publish unless unchanged; each stage's time is added to the counters when the
// round produced a frame.
ScreenCapture::Round ScreenCapture::capture_round(Grabber& g, const DesktopMonitorInfo& target, bool forced) {
  const HostEnv& env = desktop_.env();
  const std::uint32_t limit = max_height.load();
  const bool with_cursor = cursor_in_video.load();
  Round round;

  if (has_x11_env(env) && !g.session) g.session = open_session(env, options_.allow_shm, options_.allow_damage);
  // The frame is the monitor as it is (no shrink, no pointer drawn in): hashed while converted,
  // and, with the extension, what damage reports describe.
  const bool as_is = g.session && limit == 0 && !(with_cursor && g.session->draw_cursor);
  const bool as_shown = as_is && g.session->damage != 0;
  if (as_shown)
    if (auto r = damage_round(g, target, forced)) return *r;
  // A whole round follows, which compares its hash with the last frame's.
  if (g.hash_of_base && !g.previous_hash && g.base)
    g.previous_hash = desktop_host::frame_hash(*g.base, g.base_crop.w, g.base_crop.h);
  g.hash_of_base = false;
  g.base.reset();
  if (as_shown && g.session) {
    // What was reported before the grab is in it.
    if (const auto c = crop_to_root(*g.session, target); !c || !take_damage(*g.session, *c)) g.session.reset();
  }
  StageClock clock(*env.clock);

  // The frame lands either in g.work (full size, hashed while converted when nothing changes
  // it afterwards) or in a separate shrunk or decoded buffer.
  std::optional<std::uint64_t> hash;
  std::shared_ptr<std::vector<std::uint8_t>> produced;
  std::uint32_t width = 0, height = 0;
  Crop crop{};
  X11Stages stages;
  if (g.session) {
    desktop_host::FrameHasher hasher;
    g.pool.work_overwritten();
    if (grab_x11(*g.session, target, with_cursor, *g.pool.work(), as_is ? &hasher : nullptr, crop, clock, stages) ==
        X11Grab::Frame) {
      produced = g.pool.work();
      width = crop.w;
      height = crop.h;
      if (as_is) hash = hasher.finish(width, height);
    } else {
      g.session.reset();
    }
  }
  if (!produced && has_wayland_env(env) && command_exists(env, "grim")) {
    if (auto image = grab_grim(env, target)) {
      round.from_grim = true;
      width = image->width;
      height = image->height;
      produced = std::make_shared<std::vector<std::uint8_t>>(std::move(image->rgba));
    }
  }
  stages.grab_ns += clock.lap();
  if (!produced) return round;

  if (auto small = desktop_host::downscale_rgba_short_edge(width, height, *produced, limit)) {
    width = small->width;
    height = small->height;
    produced = std::make_shared<std::vector<std::uint8_t>>(std::move(small->rgba));
    hash.reset();
  }
  const std::uint64_t shrink_ns = clock.lap();
  if (!hash) hash = desktop_host::frame_hash(*produced, width, height);
  const std::uint64_t hash_ns = clock.lap();

  const bool base_next = as_shown && g.session && produced == g.pool.work();
  if (!(g.previous_hash && !forced && *g.previous_hash == *hash)) {
    std::uint64_t number = 0;
    if (base_next) {
      g.base = produced;
      g.base_crop = crop;
      number = g.pool.new_base(std::nullopt);
    }
    publish(g, std::move(produced), width, height, number, std::nullopt);
    g.previous_hash = hash;
  } else if (base_next) {
    std::lock_guard lock(mutex_);  // unchanged: the published frame holds these very pixels
    g.base = frame_;
    g.base_crop = crop;
    g.published_number = g.pool.new_base(std::nullopt);
  }
  const std::uint64_t publish_ns = clock.lap();

  stages_.grab.fetch_add(stages.grab_ns, std::memory_order_relaxed);
  stages_.convert.fetch_add(stages.convert_ns, std::memory_order_relaxed);
  stages_.shrink.fetch_add(shrink_ns, std::memory_order_relaxed);
  stages_.hash.fetch_add(hash_ns, std::memory_order_relaxed);
  stages_.publish.fetch_add(publish_ns, std::memory_order_relaxed);
  stages_.rounds.fetch_add(1);
  return round;
}

CaptureStageTimes ScreenCapture::stage_times() const {
  return {stages_.rounds.load(),
          stages_.grab.load(std::memory_order_relaxed),
          stages_.convert.load(std::memory_order_relaxed),
          stages_.shrink.load(std::memory_order_relaxed),
          stages_.hash.load(std::memory_order_relaxed),
          stages_.publish.load(std::memory_order_relaxed)};
}

void ScreenCapture::run() {
  Grabber g;
  RoundPace pace;
  const HostEnv& env = desktop_.env();
  for (;;) {
    std::unique_lock lock(mutex_);
    if (shutdown_) return;
    const std::uint64_t now = monotonic_ms(), polled = last_poll_ms_.load();
    if (!(active_ && monitor_ && (now > polled ? now - polled : 0) <= kCaptureIdleMs)) {
      active_ = false;
      lock.unlock();
      g.drop();
      lock.lock();
      cv_.wait(lock, [&] { return shutdown_ || (active_ && monitor_); });
      continue;
    }
    const DesktopMonitorInfo target = *monitor_;
    const bool forced = std::exchange(force_keyframe_, false);
    g.run = run_;
    lock.unlock();

    if (!g.last_target || !same_target(*g.last_target, target)) {
      g.last_target = target;
      g.forget_previous();
      g.base.reset();
    }
    const auto started = env.clock->now();
    const Round round = capture_round(g, target, forced);
    pace.note_round(started, round.grabbed);
    if (round.settled) wait_for_damage(g, options_.paced ? kDamageRecheck : std::chrono::milliseconds(0));
    if (!options_.paced) continue;
    std::uint32_t rate = std::clamp<std::uint32_t>(target_fps.load(), 5, 120);
    if (round.from_grim) rate = std::min<std::uint32_t>(rate, 20);
    const auto wait = pace.wait_before_next(env.clock->now(), std::chrono::microseconds(1'000'000 / rate));
    if (wait.count() > 0) {
      lock.lock();
      if (active_ && !force_keyframe_ && !shutdown_) cv_.wait_for(lock, wait);
    }
  }
}

// Until the X server reports damage, a steering call wakes the thread, or `limit` passes (the
// loop then checks the poll time and the pace again).
void ScreenCapture::wait_for_damage(Grabber& g, std::chrono::milliseconds limit) {
  if (!g.session || limit.count() <= 0) return;
  X11Session& s = *g.session;
  {
    std::lock_guard lock(mutex_);
    if (!active_ || force_keyframe_ || shutdown_) return;
  }
  {
    X11Trap trap(s.lib);
    const bool queued = s.display->alive() && s.lib.XPending(s.display->get()) > 0;  // read while it was busy
    if (trap.finish() || queued || !s.display->alive()) return;
  }
  pollfd fds[2] = {{ConnectionNumber(s.display->get()), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
  ::poll(fds, wake_fd_ ? 2 : 1, static_cast<int>(limit.count()));
  std::uint64_t count = 0;
  if (wake_fd_) [[maybe_unused]]
    const auto n = ::read(wake_fd_.get(), &count, sizeof count);
}

ScreenCapture& process_capture() {
  static auto* capture = new ScreenCapture(process_desktop());  // lives as long as the process
  return *capture;
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
