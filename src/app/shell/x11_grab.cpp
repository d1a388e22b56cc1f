// The pointer grab, apart from the other sources: Xlib's macros (None, Status, Bool) would break
// them in a unity build.
#include "app/shell/app_impl.hpp"

#include <gdk/gdkx.h>

namespace wevi_zivara_app_lib::shell {

bool take_pointer_grab(GdkWindow* gw, GdkCursor* cursor) {
  if (!GDK_IS_X11_WINDOW(gw)) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    return seat && gdk_seat_grab(seat, gw, GDK_SEAT_CAPABILITY_POINTER, TRUE, cursor, nullptr, nullptr, nullptr) ==
                       GDK_GRAB_SUCCESS;
  }
  // The seat's grab (XInput 2) has no confine-to window, so on X11 it is the core grab, which
  // has. Owner events: the window's own selections still get its events, as under the seat's.
  const ::Window xid = GDK_WINDOW_XID(gw);
  const unsigned mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
  return XGrabPointer(GDK_WINDOW_XDISPLAY(gw), xid, True, mask, GrabModeAsync, GrabModeAsync, xid,
                      cursor ? gdk_x11_cursor_get_xcursor(cursor) : None, CurrentTime) == GrabSuccess;
}

void release_pointer_grab(GdkDisplay* display) {
  if (!GDK_IS_X11_DISPLAY(display)) {
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) gdk_seat_ungrab(seat);
    return;
  }
  XUngrabPointer(GDK_DISPLAY_XDISPLAY(display), CurrentTime);
  // Let go at once, not when the main loop next flushes.
  gdk_display_flush(display);
}

}  // namespace wevi_zivara_app_lib::shell
