// The names a staged package piece is stored under, on arbitrary upload ids and
// file names (the first byte says where the id ends):
// - the upload id keeps exactly its ASCII letters, digits, "-" and "_", in order;
// - the file name is one path component that is neither "." nor "..", made only
//   of ASCII letters, digits, "-", "." and "_": it never leaves the upload's folder;
// - for a UTF-8 name whose last component (ignoring "" and ".") is a normal one,
//   it has one character per character of that component; otherwise it is
//   "package.apk".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/commands/session_commands.hpp"
#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_package_stage_names {

namespace {

namespace cmd = wevi_zivara_app_lib::commands;

void check(bool ok) {
  if (!ok) std::abort();
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The last component other than "" and ".", read from the end.
std::string_view last_component(std::string_view p) {
  while (!p.empty()) {
    const auto slash = p.rfind('/');
    const std::string_view part = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (!part.empty() && part != ".") return part;
    if (slash == std::string_view::npos) break;
    p = p.substr(0, slash);
  }
  return {};
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_package_stage_names)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = data[0] % (rest.size() + 1);
  const std::string_view upload_id = rest.substr(0, split), file_name = rest.substr(split);

  const std::string id = cmd::clean_upload_id(upload_id);
  std::string want_id;
  for (char c : upload_id)
    if (id_char(c)) want_id += c;
  check(id == want_id);

  const std::string name = cmd::staged_file_name(file_name);
  check(!name.empty() && name != "." && name != "..");
  for (char c : name) check(id_char(c) || c == '.');
  const std::string_view last = last_component(file_name);
  if (wevi_proto::unicode::is_valid_utf8(file_name) && !last.empty() && last != "..")
    check(name.size() == code_points(last));
  else
    check(name == "package.apk");
  return 0;
}

}  // namespace fuzz_package_stage_names
