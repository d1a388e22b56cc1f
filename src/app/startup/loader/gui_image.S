// The window library's bytes inside the program, in a section of their own
// (see gui_library.hpp). Page-aligned at both ends, so that the modes
// without a window, which never read them, never fault in a page of them.
// Assembled by the program's build with WEVI_GUI_LIBRARY_FILE naming the
// built library; the build assembles it again whenever the library changes.
  .section .wevi_gui_library, "a", @progbits
  .balign 4096
  .globl wevi_gui_library_image
  .hidden wevi_gui_library_image
wevi_gui_library_image:
  .incbin WEVI_GUI_LIBRARY_FILE
  .globl wevi_gui_library_image_end
  .hidden wevi_gui_library_image_end
wevi_gui_library_image_end:
  .balign 4096

  .section .note.GNU-stack, "", @progbits
