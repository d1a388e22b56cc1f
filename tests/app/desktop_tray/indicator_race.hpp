// The order of a busy machine for the next indicator made: it learns of the
// session bus only after it has heard of the watcher. The indicator library asks
// for both at once and their answers can come either way round; this test
// program's own g_bus_get and g_dbus_proxy_new (exported to the library, which
// calls them in place of GIO's) hold the library's bus lookup until it has acted
// on the watcher.
#pragma once

namespace desktop_test {

void hold_next_indicator_bus_lookup();
// Whether a held lookup was answered after the indicator acted on the watcher.
bool indicator_bus_lookup_came_late();

}  // namespace desktop_test
