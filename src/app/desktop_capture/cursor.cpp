#include "app/desktop_capture/cursor.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "app/desktop_capture/capture.hpp"
#include "app/desktop_host/x11_lib.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_zivara_app_lib::desktop_host {

namespace {

// The set pixels of a mask inside their bounding box.
class MaskView {
 public:
  MaskView(std::int32_t w, std::span<const std::uint8_t> m, std::int32_t minx, std::int32_t maxx, std::int32_t miny,
           std::int32_t maxy)
      : w_(w), m_(m), minx_(minx), maxx_(maxx), miny_(miny), maxy_(maxy) {}
  bool set(std::int32_t x, std::int32_t y) const { return m_[static_cast<std::size_t>(y) * w_ + x] != 0; }
  std::int32_t row_span(std::int32_t y) const {
    return span(minx_, maxx_, [&](std::int32_t x) { return set(x, y); });
  }
  std::int32_t col_span(std::int32_t x) const {
    return span(miny_, maxy_, [&](std::int32_t y) { return set(x, y); });
  }
  std::int32_t max_row_span(std::int32_t from, std::int32_t to) const {
    std::int32_t best = 0;
    for (std::int32_t y = from; y <= to; ++y) best = std::max(best, row_span(y));
    return best;
  }
  std::int32_t max_col_span(std::int32_t from, std::int32_t to) const {
    std::int32_t best = 0;
    for (std::int32_t x = from; x <= to; ++x) best = std::max(best, col_span(x));
    return best;
  }
  float mean_row_span(std::int32_t from, std::int32_t to) const {
    std::int64_t sum = 0, rows = 0;
    for (std::int32_t y = from; y <= to; ++y, ++rows) sum += row_span(y);
    return static_cast<float>(sum) / static_cast<float>(std::max<std::int64_t>(rows, 1));
  }
  std::int64_t block_sum(std::int32_t x0, std::int32_t y0, std::int32_t bw, std::int32_t bh) const {
    std::int64_t sum = 0;
    for (std::int32_t y = y0; y < y0 + bh; ++y)
      for (std::int32_t x = x0; x < x0 + bw; ++x) sum += m_[static_cast<std::size_t>(y) * w_ + x];
    return sum;
  }

 private:
  // From the first set position of `from..to` to the last, 0 when none is set.
  template <class IsSet>
  static std::int32_t span(std::int32_t from, std::int32_t to, IsSet is_set) {
    std::int32_t first = -1, last = -1;
    for (std::int32_t i = from; i <= to; ++i)
      if (is_set(i)) {
        if (first < 0) first = i;
        last = i;
      }
    return first < 0 ? 0 : last - first + 1;
  }

  std::int32_t w_;
  std::span<const std::uint8_t> m_;
  std::int32_t minx_, maxx_, miny_, maxy_;
};

}  // namespace

std::uint8_t classify_custom_cursor_mask(std::int32_t W, std::int32_t H, std::int32_t hx, std::int32_t hy,
                                         std::span<const std::uint8_t> mask) {
  if (W <= 0 || H <= 0 || mask.size() < static_cast<std::size_t>(W) * static_cast<std::size_t>(H)) return 0;
  std::int32_t minx = W, maxx = -1, miny = H, maxy = -1;
  std::int64_t n = 0;
  for (std::int32_t y = 0; y < H; ++y)
    for (std::int32_t x = 0; x < W; ++x)
      if (mask[static_cast<std::size_t>(y) * W + x] != 0) {
        ++n;
        minx = std::min(minx, x);
        maxx = std::max(maxx, x);
        miny = std::min(miny, y);
        maxy = std::max(maxy, y);
      }
  if (n == 0) return kCursorHidden;
  const std::int32_t bw = maxx - minx + 1, bh = maxy - miny + 1;
  const float fbw = static_cast<float>(bw), fbh = static_cast<float>(bh);
  const float density = static_cast<float>(n) / static_cast<float>(std::max<std::int64_t>(std::int64_t{bw} * bh, 1));
  const float aspect = fbw / static_cast<float>(std::max(bh, 1));
  const float cx = static_cast<float>(minx + maxx) / 2.0f, cy = static_cast<float>(miny + maxy) / 2.0f;
  const MaskView v(W, mask, minx, maxx, miny, maxy);

  if (hy <= miny + 3) {
    if (hx <= minx + 3) return 0;
    if (bh >= 10 && bw >= 8 && minx + std::max(bw / 5, 2) <= hx && hx <= minx + (4 * bw) / 5) {
      const float top = v.mean_row_span(miny, miny + bh / 4 - 1);
      const float bottom = v.mean_row_span(miny + bh / 2, maxy);
      if (bottom > 1.3f * top) return 1;
    }
  }
  if (std::fabs(static_cast<float>(hx) - cx) > std::max(0.28f * fbw, 3.0f) ||
      std::fabs(static_cast<float>(hy) - cy) > std::max(0.3f * fbh, 3.0f))
    return 0;
  if ((bh >= 10 && bw < 5) || (bh >= 11 && fbh >= 1.65f * fbw)) {
    const float mean = v.mean_row_span(miny + bh / 3, std::max(maxy - bh / 3, miny + bh / 3));
    if (mean <= std::max(0.42f * fbw, 3.2f)) return 2;
  }
  if (aspect >= 0.75f && aspect <= 1.35f && bw >= 11 && bh >= 11 && density < 0.32f) {
    const auto rx = static_cast<std::int32_t>(std::round(cx)), ry = static_cast<std::int32_t>(std::round(cy));
    const std::int32_t vertical = v.max_col_span(std::max(rx - 1, minx), std::min(rx + 1, maxx));
    const std::int32_t horizontal = v.max_row_span(std::max(ry - 1, miny), std::min(ry + 1, maxy));
    const std::int32_t qw = bw / 3, qh = bh / 3;
    const std::int64_t corner =
        std::max({v.block_sum(minx, miny, qw, qh), v.block_sum(maxx - qw + 1, miny, qw, qh),
                  v.block_sum(minx, maxy - qh + 1, qw, qh), v.block_sum(maxx - qw + 1, maxy - qh + 1, qw, qh)});
    if (static_cast<float>(vertical) >= 0.78f * fbh && static_cast<float>(horizontal) >= 0.78f * fbw &&
        static_cast<float>(corner) <= 0.12f * static_cast<float>(qw) * static_cast<float>(qh))
      return 3;
  }
  bool diagonal_allowed = false, wide = false, tall = false;
  if (bw <= 9) {
    if (bh >= 10 && fbh >= 1.45f * fbw) return 7;
  } else {
    if (fbw >= 1.45f * fbh) return 6;
    wide = bw >= 12;
    tall = bh >= 12;
    diagonal_allowed = true;
    if (bw < 12 || bh < 12) {
      if (bh >= 10 && fbh >= 1.45f * fbw) return 7;
    } else {
      const std::int32_t top = v.max_row_span(miny, miny + bh / 4 - 1);
      const std::int32_t bottom = v.max_row_span(maxy - bh / 4 + 1, maxy);
      const std::int32_t middle = v.max_row_span(miny + bh / 3, std::max(maxy - bh / 3, miny + bh / 3));
      const float row_limit = std::max(0.36f * fbw, 4.0f);
      if (static_cast<float>(middle) >= 0.8f * fbw && static_cast<float>(top) <= row_limit &&
          static_cast<float>(bottom) <= row_limit)
        return 6;
      if (fbh >= 1.45f * fbw) return 7;
      const std::int32_t left = v.max_col_span(minx, minx + bw / 4 - 1);
      const std::int32_t right = v.max_col_span(maxx - bw / 4 + 1, maxx);
      const std::int32_t centre = v.max_col_span(minx + bw / 3, std::max(maxx - bw / 3, minx + bw / 3));
      const float col_limit = std::max(0.36f * fbh, 4.0f);
      if (static_cast<float>(centre) >= 0.8f * fbh && static_cast<float>(left) <= col_limit &&
          static_cast<float>(right) <= col_limit)
        return 7;
    }
  }
  if (diagonal_allowed && bh >= 10 && aspect >= 0.72f && aspect <= 1.38f) {
    std::int64_t ul = 0, ur = 0, ll = 0, lr = 0;
    for (std::int32_t y = miny; y <= maxy; ++y)
      for (std::int32_t x = minx; x <= maxx; ++x) {
        if (mask[static_cast<std::size_t>(y) * W + x] != 1) continue;
        const float fx = static_cast<float>(x), fy = static_cast<float>(y);
        const bool upper = fy<cy - 0.5f, lower = fy> cy + 0.5f, left = fx<cx - 0.5f, right = fx> cx + 0.5f;
        if (upper && left) ++ul;
        if (upper && right) ++ur;
        if (lower && left) ++ll;
        if (lower && right) ++lr;
      }
    const float back = static_cast<float>(ul + lr), forward = static_cast<float>(ur + ll);
    if (back > std::max(2.2f * forward, 6.0f)) return 8;
    if (forward > std::max(2.2f * back, 6.0f)) return 9;
  }
  if (aspect >= 0.7f && aspect <= 1.42f && density >= 0.38f && wide && tall) return 4;
  return 0;
}

}  // namespace wevi_zivara_app_lib::desktop_host

namespace wevi_zivara_app_lib::desktop_host::platform {

std::uint8_t classify_xfixes_cursor_name(std::string_view name) {
  struct Group {
    std::uint8_t code;
    std::vector<std::string_view> names;
  };
  static const std::unordered_map<std::string_view, std::uint8_t> table = [] {
    const Group groups[] = {
        {0, {"arrow", "default", "left_ptr", "top_left_arrow"}},
        {1, {"hand", "hand1", "hand2", "pointer", "pointing_hand", "e29285e634086352946a0e7090d73106"}},
        {2, {"text", "xterm", "ibeam", "vertical-text"}},
        {3, {"cross", "tcross", "crosshair", "cross_reverse", "diamond_cross"}},
        {4, {"grab", "move", "fleur", "openhand", "size_all", "all-scroll"}},
        {5, {"grabbing", "dnd-move", "dnd-none", "dnd-copy", "dnd-link", "closedhand"}},
        {6,
         {"e-resize", "w-resize", "size_hor", "split_h", "ew-resize", "left_side", "col-resize", "right_side",
          "h_double_arrow", "sb_h_double_arrow"}},
        {7,
         {"n-resize", "s-resize", "size_ver", "top_side", "split_v", "ns-resize", "row-resize", "bottom_side",
          "v_double_arrow", "sb_v_double_arrow"}},
        {8,
         {"nw-resize", "se-resize", "size_fdiag", "nwse-resize", "bd_double_arrow", "top_left_corner",
          "bottom_right_corner"}},
        {9,
         {"ne-resize", "sw-resize", "size_bdiag", "nesw-resize", "fd_double_arrow", "top_right_corner",
          "bottom_left_corner"}},
        {10, {"pirate", "circle", "no-drop", "forbidden", "not-allowed", "crossed_circle"}},
        {11, {"wait", "watch", "progress", "half-busy", "left_ptr_watch"}},
        {12, {"none", "blank"}},
    };
    std::unordered_map<std::string_view, std::uint8_t> t;
    for (const Group& g : groups)
      for (std::string_view n : g.names) t.emplace(n, g.code);
    return t;
  }();
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto it = table.find(lower);
  return it == table.end() ? kCursorUnknownName : it->second;
}

namespace {

enum class XFixesState { NotOpened, Unusable, Usable };

std::uint8_t classify_image(const XFixesCursorImage& image) {
  const std::size_t cells = std::size_t{image.width} * image.height;
  std::uint8_t shape = kCursorUnknownName;
  if (image.name != nullptr) {
    shape = classify_xfixes_cursor_name(wevi_proto::unicode::from_utf8_lossy(image.name));
    if (shape == 0 && image.pixels != nullptr && image.width >= 1 && image.width <= 256 && image.height >= 1 &&
        image.height <= 256 &&
        std::all_of(image.pixels, image.pixels + cells, [](unsigned long p) { return ((p >> 24) & 0xFF) < 8; }))
      return kCursorHidden;
    if (shape != kCursorUnknownName) return shape;
  }
  if (image.width >= 1 && image.width <= 128 && image.height >= 1 && image.height <= 128 && image.pixels != nullptr) {
    std::vector<std::uint8_t> mask(cells);
    for (std::size_t i = 0; i < cells; ++i) mask[i] = (image.pixels[i] & 0xC0000000ul) != 0 ? 1 : 0;
    return classify_custom_cursor_mask(image.width, image.height, image.xhot, image.yhot, mask);
  }
  return 0;
}

}  // namespace

struct CursorTracker::State {
  XFixesState xfixes = XFixesState::NotOpened;
  std::unique_ptr<X11Display> display;
  int event_base = 0;
  // A cursor change was reported (or the connection is new) and the image not fetched since.
  bool changed = true;
  unsigned long serial = 0;
  CursorShapeInfo cached;
};

CursorTracker::CursorTracker(HostEnv env, const std::atomic<bool>& cursor_in_video)
    : CursorTracker(std::move(env), cursor_in_video, XFixesLib::get()) {}

CursorTracker::CursorTracker(HostEnv env, const std::atomic<bool>& cursor_in_video, const XFixesLib* fixes)
    : env_(std::move(env)), fixes_(fixes), cursor_in_video_(cursor_in_video), state_(std::make_unique<State>()) {}

CursorTracker::~CursorTracker() = default;

namespace {

// Takes the queued cursor-change reports off the connection; true when one reports a cursor
// other than `serial`.
bool drain_cursor_reports(const X11Lib& lib, Display* d, int event_base, unsigned long serial) {
  bool changed = false;
  while (lib.XPending(d) > 0) {
    XEvent e;
    lib.XNextEvent(d, &e);
    if (e.type != event_base + XFixesCursorNotify) continue;
    const auto& notify = reinterpret_cast<const XFixesCursorNotifyEvent&>(e);
    if (notify.cursor_serial == 0 || notify.cursor_serial != serial) changed = true;
  }
  return changed;
}

}  // namespace

CursorShapeInfo CursorTracker::current_cursor_shape() {
  constexpr CursorShapeInfo kArrow{};
  if (cursor_in_video_.load()) return {0, 0, kCursorInVideo, false};
  const X11Lib* lib = X11Lib::get();
  const XFixesLib* fixes = fixes_;
  if (!has_x11_env(env_) || lib == nullptr || fixes == nullptr) return kArrow;
  std::lock_guard lock(mutex_);
  State& s = *state_;
  if (s.xfixes != XFixesState::NotOpened && !s.display->alive()) {
    s.display.reset();
    s.xfixes = XFixesState::NotOpened;
  }
  if (s.xfixes == XFixesState::NotOpened) {
    s.display = open_x11_display(env_);
    if (!s.display) return kArrow;
    s.serial = 0;
    s.cached = kArrow;
    s.changed = true;
    Display* d = s.display->get();
    X11Trap trap(*lib);
    int error_base = 0, major = 0, minor = 0;
    const bool found = fixes->XFixesQueryExtension(d, &s.event_base, &error_base) != 0 &&
                       fixes->XFixesQueryVersion(d, &major, &minor) != 0 && major >= 2;
    if (found) {
      fixes->XFixesSelectCursorInput(d, lib->XRootWindow(d, lib->XDefaultScreen(d)), XFixesDisplayCursorNotifyMask);
      lib->XSync(d, False);
    }
    s.xfixes = !trap.finish() && found ? XFixesState::Usable : XFixesState::Unusable;
  }
  if (s.xfixes == XFixesState::Unusable) return s.cached;
  {
    X11Trap trap(*lib);
    if (drain_cursor_reports(*lib, s.display->get(), s.event_base, s.serial)) s.changed = true;
    const bool trapped = trap.finish() || !s.display->alive();
    if (trapped) {
      s.display.reset();
      s.xfixes = XFixesState::NotOpened;
      return kArrow;
    }
  }
  if (!s.changed) return s.cached;
  XFixesCursorImage* image = nullptr;
  bool trapped = false;
  {
    X11Trap trap(*lib);
    image = fixes->XFixesGetCursorImage(s.display->get());
    trapped = trap.finish() || !s.display->alive();
  }
  if (image == nullptr) {
    if (trapped) {
      s.display.reset();
      s.xfixes = XFixesState::NotOpened;
    }
    return kArrow;
  }
  if (trapped) {
    lib->XFree(image);
    return kArrow;
  }
  s.changed = false;
  if (image->cursor_serial != 0 && image->cursor_serial == s.serial) {
    lib->XFree(image);
    return s.cached;
  }
  const std::uint8_t shape = classify_image(*image);
  s.serial = image->cursor_serial;
  s.cached = {image->xhot, image->yhot, shape, shape != kCursorHidden};
  lib->XFree(image);
  return s.cached;
}

CursorTracker& process_cursor() {
  static auto* tracker = new CursorTracker(process_desktop().env(), process_capture().cursor_in_video);
  return *tracker;
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
