// For test binaries that kill an X server while the code under test talks to it: include from
// exactly one source file of the binary.
//
// Lost connections are never closed (libXext's close hooks crash on them); the platform keeps
// them reachable among its abandoned connections. Two allocations still end up without any
// pointer to them, so they cannot be kept reachable and are the only ones suppressed:
// - XCreateGC: the server dies inside XOpenDisplay and the platform jumps back out of Xlib from
//   its I/O error handler; the default GC being made for a screen was never stored.
// - libXext: records of an extension's setup (libXtst's query, the generic-event record made at
//   open), left behind when the server dies during that setup.
#pragma once

extern "C" const char* __lsan_default_suppressions() { return "leak:XCreateGC\nleak:libXext.so.6\n"; }
