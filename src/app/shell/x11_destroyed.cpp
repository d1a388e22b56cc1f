// Windows another client destroyed, apart from the other sources: Xlib's macros (None,
// Status, Bool) would break them in a unity build.
//
// A window manager or a tool (`xdotool windowclose`) may destroy one of our X windows from
// outside. Two things of GDK's then go wrong:
// - Until GDK reads the DestroyNotify behind it, GDK and WebKit still make requests on the
//   window (WebKit asks for its monitor when it is unmapped, an XGetGeometry), which the
//   server answers with BadWindow or BadDrawable; GDK's error handler ends the process with
//   any error no trap of its own covers.
// - Reading the DestroyNotify, GDK destroys its side of the window first (its frame clock
//   goes), and only then does GTK destroy the widgets: those that had a tick callback (the web
//   view's compositing) then give GTK criticals as they let go of the frame clock.
// So an error of those two kinds on a window GDK still lists as ours, or on one whose
// DestroyNotify came, is dropped (such an error can only mean the server no longer has it),
// every other error goes to GDK's handler as before; and a shell window whose X window was
// destroyed from outside is destroyed by us as its DestroyNotify comes, before GDK reads it,
// the way a close destroys it.
#include "app/shell/app_impl.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <array>

namespace wevi_zivara_app_lib::shell {
namespace {

XErrorHandler gdk_handler = nullptr;

// The last windows of GDK's whose DestroyNotify came: GDK forgets them once it has read it,
// and errors on requests made before may come after.
std::array<::Window, 64> gone_windows{};
std::size_t next_gone = 0;

bool on_gone_window(::Display* xdisplay, const XErrorEvent& e) {
  if (e.error_code != BadWindow && e.error_code != BadDrawable) return false;
  GdkDisplay* display = gdk_x11_lookup_xdisplay(xdisplay);
  if (!display) return false;
  // Lookups only: no request may be made from an error handler.
  return gdk_x11_window_lookup_for_display(display, e.resourceid) != nullptr ||
         std::ranges::find(gone_windows, e.resourceid) != gone_windows.end();
}

int on_x_error(::Display* xdisplay, XErrorEvent* e) {
  if (on_gone_window(xdisplay, *e)) return 0;
  return gdk_handler ? gdk_handler(xdisplay, e) : 0;
}

GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  const auto* e = static_cast<const XEvent*>(xevent);
  // Only the window's own notice, not its parent's of a child.
  if (e->type != DestroyNotify || e->xdestroywindow.event != e->xdestroywindow.window) return GDK_FILTER_CONTINUE;
  const ::Window xid = e->xdestroywindow.window;
  GdkDisplay* display = gdk_x11_lookup_xdisplay(e->xdestroywindow.display);
  if (!display || !gdk_x11_window_lookup_for_display(display, xid)) return GDK_FILTER_CONTINUE;
  gone_windows[next_gone++ % gone_windows.size()] = xid;
  auto& impl = *static_cast<App::Impl*>(data);
  for (const auto& [label, w] : impl.windows) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    // One GDK destroyed itself (a close) is marked destroyed already.
    if (!gw || !GDK_IS_X11_WINDOW(gw) || GDK_WINDOW_XID(gw) != xid || gdk_window_is_destroyed(gw)) continue;
    gtk_widget_destroy(GTK_WIDGET(w->window));  // its destroy handler forgets it: the loop ends here
    break;
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void watch_destroyed_windows(App::Impl& impl) {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return;
  // The handler once per process, over the one GDK installed when it opened its display.
  if (!gdk_handler) gdk_handler = XSetErrorHandler(on_x_error);
  gdk_window_add_filter(nullptr, on_x_event, &impl);
}

void unwatch_destroyed_windows(App::Impl& impl) {
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) gdk_window_remove_filter(nullptr, on_x_event, &impl);
}

}  // namespace wevi_zivara_app_lib::shell
