// For test binaries that kill an X server while connections are being opened: include from
// exactly one source file of the binary.
//
// When the server dies inside XOpenDisplay, the platform jumps back out of Xlib from its I/O
// error handler and keeps the half-open connection among its abandoned ones. If the jump
// leaves XCreateGC (the default graphics context of a screen, made during the open), that one
// GC was never stored anywhere: no pointer to it survives, so it cannot be kept reachable and
// the leak checker would report it. It is the only allocation suppressed.
#pragma once

extern "C" const char* __lsan_default_suppressions() { return "leak:XCreateGC\n"; }
