#include "app/agent_host/hooks.hpp"

#include <unistd.h>

#include <climits>

#include "proto/unicode/hidden_controls.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_zivara_app_lib {
namespace {
namespace uni = wevi_proto::unicode;

// The first `n` characters of valid or repaired UTF-8.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    i += uni::decode_at(text, i).len;
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

std::optional<std::string> sanitize_custom_device_name(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  const std::string cut = first_chars(uni::trim_white_space(*name), 48);
  const std::string_view t = uni::trim_white_space(cut);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string detect_local_device_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    const std::string name = uni::from_utf8_lossy(uni::trim_white_space(buf));
    if (!name.empty()) return name;
  }
  return "Linux Host";
}

std::string sanitize_controller_label(std::string_view text) {
  return first_chars(uni::trim_white_space(uni::without_hidden_controls(text)), 64);
}

}  // namespace wevi_zivara_app_lib
