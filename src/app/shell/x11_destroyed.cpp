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
// every other error goes on to GDK's handler as before; and a shell window whose X window was
// destroyed from outside is destroyed by us as its DestroyNotify comes, before GDK reads it,
// the way a close destroys it.
//
// The errors are dropped by the display's own hook for those two error codes, which Xlib
// consults before any error handler: GDK's error traps replace the process's error handler
// while they are pushed, and an error of an earlier request read during a trap's round trip
// would otherwise reach GDK's handler unfiltered.
#include "app/shell/app_impl.hpp"

#include <algorithm>
#include <array>

#include <X11/Xlib.h>
// Xlib's internal header, for the per-display error hook; its min and max macros go.
#include <X11/Xlibint.h>
#undef min
#undef max
#include <gdk/gdkx.h>

namespace wevi_zivara_app_lib::shell {
namespace {

using WireToError = Bool (*)(::Display*, XErrorEvent*, xError*);
// The hooks these replaced, per error code (one display: GDK's).
WireToError earlier_bad_window = nullptr;
WireToError earlier_bad_drawable = nullptr;
::Display* hooked_display = nullptr;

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

// False drops the error; true hands it on to the error handler.
Bool on_wire_error(::Display* xdisplay, XErrorEvent* e, xError* wire) {
  if (on_gone_window(xdisplay, *e)) return False;
  const WireToError earlier = e->error_code == BadWindow ? earlier_bad_window : earlier_bad_drawable;
  return earlier ? earlier(xdisplay, e, wire) : True;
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
    // GTK unmaps and destroys the window and its native children, which the server no
    // longer has: GDK's trap covers the errors of those requests, however late they come.
    gdk_x11_display_error_trap_push(display);
    gtk_widget_destroy(GTK_WIDGET(w->window));  // its destroy handler forgets it: the loop ends here
    gdk_x11_display_error_trap_pop_ignored(display);
    break;
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void watch_destroyed_windows(App::Impl& impl) {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return;
  // The hooks once for GDK's display, in front of the ones it had.
  ::Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  if (hooked_display != xdisplay) {
    hooked_display = xdisplay;
    earlier_bad_window = XESetWireToError(xdisplay, BadWindow, on_wire_error);
    earlier_bad_drawable = XESetWireToError(xdisplay, BadDrawable, on_wire_error);
  }
  gdk_window_add_filter(nullptr, on_x_event, &impl);
}

void unwatch_destroyed_windows(App::Impl& impl) {
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) gdk_window_remove_filter(nullptr, on_x_event, &impl);
}

}  // namespace wevi_zivara_app_lib::shell
