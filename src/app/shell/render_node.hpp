#pragma once
// Whether the machine has a GPU render node ("renderD<N>" under /dev/dri).
// Without one, WebKit's accelerated compositing runs on software GL and
// passes each picture through buffers between its processes: on an X server
// without a GPU that put about 50 ms between a canvas call and the pixel in
// the window, against about 10 ms when the web view paints without it. A
// window that shows a host's live screen (`WindowEntry::live_picture`)
// therefore paints without accelerated compositing there.
#include <filesystem>

namespace wevi_zivara_app_lib::shell {

bool has_gpu_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace wevi_zivara_app_lib::shell
