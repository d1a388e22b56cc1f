// The window library's bytes inside the program, in a section of their own
// (see gui_library.hpp). Aligned to 2 MiB at both ends: on a page fault the
// kernel maps the cached pages around it (64 KiB), up to the whole page-cache
// folio it lies in (naturally aligned, at most 2 MiB), so that the modes
// without a window, which never read these bytes, get no page of them
// mapped from faults in the data beside them.
// Assembled by the program's build with WEVI_GUI_LIBRARY_FILE naming the
// built library; the build assembles it again whenever the library changes.
  .section .wevi_gui_library, "a", @progbits
  .balign 0x200000
  .globl wevi_gui_library_image
  .hidden wevi_gui_library_image
wevi_gui_library_image:
  .incbin WEVI_GUI_LIBRARY_FILE
  .globl wevi_gui_library_image_end
  .hidden wevi_gui_library_image_end
wevi_gui_library_image_end:
  .balign 0x200000

  .section .note.GNU-stack, "", @progbits
