/*
 * Scans a device directory for a render node entry, and answers false when the directory is
 * missing or cannot be read.
 */
#include "app/shell/render_node.hpp"

#include <system_error>

namespace wevi_zivara_app_lib::shell {

bool has_gpu_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

}  // namespace wevi_zivara_app_lib::shell
