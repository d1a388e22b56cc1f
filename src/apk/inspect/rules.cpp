// The naming rules of the inspection: ABI and engine scan, game guess,
// fallback label, icon MIME type and orientation.
#include <array>

#include "apk/base/text.hpp"
#include "apk/inspect/inspect.hpp"

namespace wevi_apk {
namespace {

// Markers are matched as substrings of the lower-cased file name. The last two have no ".so", so
// names with a suffix such as "libcocos2dcpp.so" match too.
constexpr std::array<std::string_view, 6> kEngineMarkers = {"libunity.so",  "libil2cpp.so", "libue4.so",
                                                            "libunreal.so", "libcocos2d",   "libgodot"};

constexpr std::array<std::string_view, 13> kGamePublishers = {
    "com.mihoyo.",    "com.hoyoverse.",  "com.tencent.tmgp.", "com.tencent.ig", "com.supercell.",
    "com.nexon.",     "com.riotgames.",  "com.mojang.",       "com.roblox.",    "com.kurogame.",
    "com.papegames.", "com.hypergryph.", "com.lilithgame."};

}  // namespace

LibScan scan_zip_abis_and_game_libs(const std::vector<zip_reader::ZipEntryMeta>& entries) {
  LibScan scan;
  for (const auto& e : entries) {
    std::string_view name = e.name;
    if (!name.starts_with("lib/")) continue;
    std::string_view rest = name.substr(4);
    // "lib/arm64-v8a/libunity.so" leaves "arm64-v8a/libunity.so": the text before the slash is the
    // ABI, the rest the file. A file directly under lib/ has no ABI and is skipped.
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view file = rest.substr(slash + 1);
    if (file.size() < 3 || !name.ends_with(".so")) continue;
    // The folder name is taken as it stands, without a check against known ABIs.
    scan.abis.emplace(rest.substr(0, slash));
    std::string lower = ascii_lower(file);
    for (auto marker : kEngineMarkers) {
      if (lower.find(marker) != std::string::npos) scan.engine_library = true;
    }
  }
  return scan;
}

bool is_known_game_package(std::string_view package_name) {
  std::string lower = ascii_lower(package_name);
  // Matches anywhere in the name, whoever the publisher is.
  if (lower.find(".game") != std::string::npos) return true;
  if (lower.size() < 11) return false;
  for (auto prefix : kGamePublishers) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

std::string fallback_stem_label(std::string_view file_name, std::string_view package_name) {
  size_t dot = file_name.rfind('.');
  // Only the last extension goes: "My.App.apk" gives "My.App". A name whose only dot comes first,
  // such as ".apk", is kept whole.
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? file_name : file_name.substr(0, dot);
  return std::string(has_non_blank(stem) ? stem : package_name);
}

std::string mime_for_path(std::string_view path) {
  std::string lower = ascii_lower(path);
  return lower.size() >= 5 && lower.ends_with(".webp") ? "image/webp" : "image/png";
}

std::string recommended_orientation(std::optional<uint32_t> v, bool is_game) {
  // A declared direction outranks the game guess: 7 gives portrait even for a game. With no value,
  // or one in neither list, is_game decides.
  if (v && (*v == 1 || *v == 7 || *v == 9 || *v == 12)) return "portrait";
  if ((v && (*v == 0 || *v == 6 || *v == 8 || *v == 11)) || is_game) return "landscape";
  return "portrait";
}

}  // namespace wevi_apk
