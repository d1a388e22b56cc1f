// Finding the launcher icon: the manifest's icon attributes through the
// resource table and XML drawables, then a scan of likely file names.
#include "apk/base/text.hpp"
#include "apk/inspect/inspect.hpp"

namespace wevi_apk {
namespace {

// Names ending in ".9.png" are nine-patch images, made to be stretched, and are not taken as
// icons.
bool is_bitmap_path(const std::string& lower) {
  return (lower.ends_with(".png") || lower.ends_with(".webp")) && !lower.ends_with(".9.png");
}

// An entry that is missing, unreadable or refused by the cap gives no icon rather than an error,
// so callers can try the next candidate.
std::optional<Icon> read_icon(const zip_reader::ZipSource& zip, const std::string& path) {
  auto bytes = zip.read_entry_capped(path, kIconCap);
  if (!bytes) return std::nullopt;
  return Icon{std::vector<uint8_t>(bytes->begin(), bytes->end()), mime_for_path(path)};
}

int fallback_score(const std::string& lower) {
  int score = 5000;
  // The longest density name is tested first because "xxxhdpi" also contains "xxhdpi", "xhdpi" and
  // "hdpi".
  if (lower.find("xxxhdpi") != std::string::npos)
    score = 5640;
  else if (lower.find("xxhdpi") != std::string::npos)
    score = 5480;
  else if (lower.find("xhdpi") != std::string::npos)
    score = 5320;
  else if (lower.find("hdpi") != std::string::npos)
    score = 5240;
  // The bonus can outweigh one density step: an hdpi foreground scores 5340, above a plain xhdpi
  // image at 5320, but below xxhdpi at 5480.
  if (lower.find("foreground") != std::string::npos) score += 100;
  return score;
}

std::optional<Icon> scan_for_icon(const zip_reader::ZipSource& zip) {
  const std::string* best = nullptr;
  int best_score = -1;
  for (const auto& e : zip.entries()) {
    std::string lower = ascii_lower(e.name);
    if (!is_bitmap_path(lower) || !lower.starts_with("res/")) continue;
    if (lower.find("ic_launcher") == std::string::npos && lower.find("app_icon") == std::string::npos) continue;
    int score = fallback_score(lower);
    // The strict comparison keeps the earliest entry among equal scores.
    if (score > best_score) {
      best_score = score;
      best = &e.name;
    }
  }
  if (!best) return std::nullopt;
  return read_icon(zip, *best);
}

}  // namespace

std::optional<Icon> resolve_icon_attr_in_zip(const zip_reader::ZipSource& zip, const arsc::ArscIndex& resources,
                                             const axml::AttrVal& attr, int depth) {
  // The bound also ends drawables that refer to each other in a circle.
  if (depth > kMaxDrawableDepth) return std::nullopt;
  std::string path;
  if (attr.kind == axml::AttrVal::Kind::Str) {
    path = attr.str;
  } else if (attr.kind == axml::AttrVal::Kind::Ref) {
    auto resolved = resources.resolve_best_icon_path(attr.num);
    if (!resolved) return std::nullopt;
    path = std::move(*resolved);
  } else {
    return std::nullopt;
  }
  if (path.size() < 4) return std::nullopt;
  std::string lower = ascii_lower(path);
  // The lower-cased copy serves only the suffix tests; the entry is read under the path's own
  // spelling.
  if (is_bitmap_path(lower)) return read_icon(zip, path);
  if (!lower.ends_with(".xml")) return std::nullopt;
  auto doc = zip.read_entry_capped(path, kXmlDrawableCap);
  if (!doc) return std::nullopt;
  // Layers are tried in the order the parser gives them, and the first that leads to a readable
  // bitmap wins.
  for (const auto& layer : axml::parse_xml_drawable_refs(*doc)) {
    if (auto icon = resolve_icon_attr_in_zip(zip, resources, layer, depth + 1)) return icon;
  }
  return std::nullopt;
}

std::optional<Icon> find_package_icon(const zip_reader::ZipSource& zip, const arsc::ArscIndex& resources,
                                      const axml::ParsedManifest& m) {
  if (m.icon || m.round_icon) {
    auto icon = resolve_icon_attr_in_zip(zip, resources, m.icon ? *m.icon : *m.round_icon, 0);
    // The round icon gets its turn here only when both attributes exist and the first led nowhere;
    // with a single attribute it has already been tried.
    if (!icon && m.icon && m.round_icon) icon = resolve_icon_attr_in_zip(zip, resources, *m.round_icon, 0);
    if (icon) return icon;
  }
  return scan_for_icon(zip);
}

}  // namespace wevi_apk
