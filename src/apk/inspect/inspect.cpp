// Inspecting a package file: single packages and split bundles.
#include "apk/inspect/inspect.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "apk/base/text.hpp"
#include "apk/sha256/sha256.hpp"

namespace wevi_apk {
namespace {

using axml::AttrVal;
using zip_reader::ZipSource;

constexpr std::string_view kManifestName = "AndroidManifest.xml";
constexpr std::string_view kResourceTableName = "resources.arsc";
constexpr std::string_view kNoPackageContent = "AndroidManifest.xml (or inner .apk splits)";

// A literal wins if it is not empty; a reference is resolved with no locale asked for. With no
// usable value the version is "1.0".
std::string pick_version_name(const std::optional<AttrVal>& v, const arsc::ArscIndex& res) {
  if (v && v->kind == AttrVal::Kind::Str && !v->str.empty()) return v->str;
  if (v && v->kind == AttrVal::Kind::Ref) {
    if (auto s = res.resolve_string(v->num, std::nullopt)) return *s;
  }
  return "1.0";
}

// The fallback label is built from out.file_name and out.package_name, so the caller must set both
// before this call.
void pick_label(const std::optional<AttrVal>& label, const arsc::ArscIndex& res, InspectedPackage& out) {
  if (label && label->kind == AttrVal::Kind::Str && has_non_blank(label->str)) {
    out.app_label = label->str;
    return;
  }
  if (label && label->kind == AttrVal::Kind::Ref) {
    out.localized_labels = res.resolve_localized_labels(label->num);
    // The first locale that resolves wins: with only "en" and default labels, "zh" misses and "en"
    // is taken. The map of all locales is filled even if none of these resolves.
    for (std::optional<std::string_view> locale :
         {std::optional<std::string_view>("zh"), std::optional<std::string_view>("en"),
          std::optional<std::string_view>()}) {
      if (auto s = res.resolve_string(label->num, locale)) {
        out.app_label = std::move(*s);
        return;
      }
    }
  }
  out.app_label = fallback_stem_label(out.file_name, out.package_name);
}

// The table, or an empty index when it is absent or cannot be read. A table
// stored in a package file is read from the file as its lookups need,
// instead of whole (tens of MiB in large packages); the values the manifest
// refers to are gathered during the walk, which takes its bytes from `pass`
// when one goes through the file.
arsc::ArscIndex open_resource_table(const ZipSource& zip, const axml::ParsedManifest& manifest, FilePass* pass) {
  auto position = zip.position_of(kResourceTableName);
  if (!position) return {};
  // The ids are collected before the table is opened because both ways of opening it take them.
  // Literal attributes need no lookup and are left out.
  std::vector<uint32_t> gather;
  for (const auto* v : {&manifest.label, &manifest.version_name, &manifest.icon, &manifest.round_icon}) {
    if (*v && (*v)->kind == AttrVal::Kind::Ref) gather.push_back((*v)->num);
  }
  const auto* file = dynamic_cast<const zip_reader::ZipFileIndex*>(&zip);
  // Method 0 means stored, so the entry's bytes lie in the file just as the table has them.
  // Compressed tables, and archives that are not a ZipFileIndex, are read into memory below
  // instead.
  if (file && zip.entries()[*position].compression_method == 0) {
    auto range = file->stored_range(*position, kResourceTableCap);
    // A table that cannot be used does not fail the inspection: label, version and icon then come
    // from their fallbacks.
    if (!range) return {};
    return arsc::ArscIndex::open_file_range(file->path(), range->offset, static_cast<size_t>(range->size), gather,
                                            pass);
  }
  auto table = zip.read_by_index_capped(*position, kResourceTableCap);
  if (!table) return {};
  return arsc::ArscIndex::parse(std::move(*table), gather);
}

// No native libraries means nothing ties the package to a processor, so it counts as arm64
// compatible; {"x86_64"} alone does not. The set's order carries over into native_abis.
void set_abis(const std::set<std::string>& abis, InspectedPackage& out) {
  out.native_abis.assign(abis.begin(), abis.end());
  out.arm64_compatible = abis.empty() || abis.contains("arm64-v8a");
}

struct InnerPackage {
  // Index into the archive's entry list, used later to read the package.
  size_t position;
  std::string name;
  // 0 for an exact base name, 1 for other names starting with "base", 2 for the rest; lower sorts
  // first.
  int rank;
  std::string base_name;  // lower-cased text after the last '/'
};

// The front of the result is what inspect_split_bundle() takes as the base, so the sort decides
// which manifest describes the bundle. If no name starts with "base", the alphabetically first
// package gets that role.
std::vector<InnerPackage> inner_packages(const std::vector<zip_reader::ZipEntryMeta>& entries) {
  std::vector<InnerPackage> found;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    // "__MACOSX" holds the side files that macOS adds when it makes an archive; they can end in
    // ".apk" without being packages.
    if (name.starts_with("__MACOSX") || !ascii_lower(name).ends_with(".apk")) continue;
    std::string base = ascii_lower(name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1));
    // "splits/Base-Master.apk" ranks 0, "base-arm64_v8a.apk" 1 and "config.en.apk" 2.
    int rank = (base == "base.apk" || base == "base-master.apk") ? 0 : base.starts_with("base") ? 1 : 2;
    found.push_back({i, name, rank, std::move(base)});
  }
  // Equal rank and name, as in two folders, keep their archive order.
  std::stable_sort(found.begin(), found.end(), [](const InnerPackage& a, const InnerPackage& b) {
    return std::tie(a.rank, a.base_name) < std::tie(b.rank, b.base_name);
  });
  return found;
}

// The ABI a configuration split names, read whether or not it can be opened.
std::optional<std::string> abi_hint(std::string_view name) {
  std::string lower = ascii_lower(name);
  // Split names may use '_' where library folders use '-'. The dashed form is returned so that the
  // hint and a scanned folder fall together in the set.
  if (lower.find("arm64_v8a") != std::string::npos || lower.find("arm64-v8a") != std::string::npos) return "arm64-v8a";
  if (lower.find("armeabi_v7a") != std::string::npos || lower.find("armeabi-v7a") != std::string::npos)
    return "armeabi-v7a";
  if (lower.find("x86_64") != std::string::npos) return "x86_64";
  return std::nullopt;
}

ApkResult<InspectedPackage> inspect_split_bundle(const zip_reader::ZipFileIndex& zip, const std::string& file_name,
                                                 const std::string& sha256) {
  std::vector<InnerPackage> inner = inner_packages(zip.entries());
  if (inner.empty()) return std::unexpected(ApkInspectError::missing_entry(std::string(kNoPackageContent)));
  if (inner.size() > kMaxSplits) {
    return std::unexpected(ApkInspectError::invalid_archive(
        fmt::format("split bundle holds {} inner packages, more than the {} allowed", inner.size(), kMaxSplits)));
  }

  // The base must be readable, since the record is built from it; a failure in another split only
  // skips that split.
  auto base_bytes = zip.read_by_index_capped(inner[0].position, kBaseSplitCap);
  if (!base_bytes) return std::unexpected(base_bytes.error());
  auto base_zip = zip_reader::ZipSliceIndex::parse(*base_bytes);
  if (!base_zip) return std::unexpected(base_zip.error());
  // The record gets the bundle's own file name, length and hash, not the base's. No pass is given
  // because the base is read from memory.
  auto result = inspect_single_apk_zip(*base_zip, file_name, zip.archive_len(), sha256);
  if (!result) return result;

  result->is_split_bundle = true;
  // Splits that cannot be opened below are counted too.
  result->split_count = inner.size();
  std::set<std::string> abis(result->native_abis.begin(), result->native_abis.end());
  for (size_t k = 1; k < inner.size(); ++k) {
    // The hint is taken before the read so that a split which is too large or damaged still adds
    // its ABI.
    if (auto hint = abi_hint(inner[k].name)) abis.insert(*hint);
    // These bytes go at the end of each round, so at most one split is held beside the base.
    auto bytes = zip.read_by_index_capped(inner[k].position, kOtherSplitCap);
    if (!bytes) continue;
    auto split = zip_reader::ZipSliceIndex::parse(*bytes);
    if (!split) continue;
    LibScan scan = scan_zip_abis_and_game_libs(split->entries());
    abis.insert(scan.abis.begin(), scan.abis.end());
    if (scan.engine_library && !result->is_game) {
      result->is_game = true;
      result->recommended_orientation = "landscape";
    }
  }
  // The base's verdict is recomputed over all splits: a base without libraries was compatible, but
  // if the only ABI found in the splits is x86_64 the bundle is not.
  set_abis(abis, *result);
  return result;
}

}  // namespace

// An unreadable manifest or a missing package name ends the inspection; a missing table, label or
// icon does not. The steps build on each other: the manifest's references steer the table, and the
// table then resolves version, label and icon.
ApkResult<InspectedPackage> inspect_single_apk_zip(const ZipSource& zip, const std::string& file_name,
                                                   uint64_t size_bytes, const std::string& sha256, FilePass* pass) {
  auto manifest_bytes = zip.read_entry_capped(kManifestName, kManifestCap);
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  auto manifest = axml::parse_android_manifest(*manifest_bytes);
  if (!manifest) return std::unexpected(manifest.error());

  // When a pass is given, the table's walk takes its bytes from it in this call, moving the pass
  // forward through the file.
  arsc::ArscIndex resources = open_resource_table(zip, *manifest, pass);

  InspectedPackage out;
  out.file_name = file_name;
  out.size_bytes = size_bytes;
  out.sha256 = sha256;
  if (!manifest->package_name || manifest->package_name->empty()) {
    return std::unexpected(ApkInspectError::invalid_manifest("manifest missing package name"));
  }
  out.package_name = *manifest->package_name;
  out.version_name = pick_version_name(manifest->version_name, resources);
  // Comes after the file and package names, which the fallback label needs.
  pick_label(manifest->label, resources, out);

  LibScan scan = scan_zip_abis_and_game_libs(zip.entries());
  set_abis(scan.abis, out);
  // Any one of the three signs is enough. The result must stand before the orientation is chosen,
  // which depends on it.
  out.is_game = manifest->game_hint || scan.engine_library || is_known_game_package(out.package_name);
  out.recommended_orientation = recommended_orientation(manifest->launcher_screen_orientation, out.is_game);
  if (auto icon = find_package_icon(zip, resources, *manifest)) {
    out.icon_bytes = std::move(icon->bytes);
    out.icon_mime = std::move(icon->mime);
  }
  out.version_code = manifest->version_code.value_or(1);
  out.min_sdk_version = manifest->min_sdk_version;
  out.target_sdk_version = manifest->target_sdk_version;
  out.permissions = std::move(manifest->permissions);
  out.declares_accessibility_service = manifest->declares_accessibility_service;
  out.declares_media_projection = manifest->declares_media_projection;
  return out;
}

ApkResult<InspectedPackage> inspect_zip_source(const zip_reader::ZipFileIndex& zip, const std::string& file_name,
                                               const std::string& sha256) {
  // A root manifest decides, so a package that also carries inner .apk files is still read as a
  // single one.
  if (zip.position_of(kManifestName)) return inspect_single_apk_zip(zip, file_name, zip.archive_len(), sha256);
  return inspect_split_bundle(zip, file_name, sha256);
}

namespace {

// A single package whose table is stored: the table lies in the file, and
// the hash's pass through the file can carry the table's walk.
bool walks_table_in_passing(const zip_reader::ZipFileIndex& zip) {
  // The manifest test matches the one in inspect_zip_source(), which lets inspect_in_one_pass() go
  // straight to the single-package reader. The method test matches the one in
  // open_resource_table(), without which the pass would not be used.
  auto table = zip.position_of(kResourceTableName);
  return zip.position_of(kManifestName) && table && zip.entries()[*table].compression_method == 0;
}

// One read of the file serves both: the table is walked as the hash's pass
// goes through it, and the pass then hashes the rest.
ApkResult<InspectedPackage> inspect_in_one_pass(const zip_reader::ZipFileIndex& zip, const std::string& file_name) {
  // Declared before the pass because the pass's consumer refers to it and must not outlive it.
  sha256::Sha256 digest;
  auto pass = FilePass::open(zip.path(), [&digest](Bytes piece) { digest.update(piece); });
  if (!pass) return std::unexpected(ApkInspectError::io(pass.error()));
  // The hash is not known yet, so an empty one goes in and is replaced after finish().
  auto inspected = inspect_single_apk_zip(zip, file_name, zip.archive_len(), {}, &*pass);
  // The rest is read even when the inspection failed, so that a read error is reported ahead of
  // what the archive gave.
  if (auto done = pass->finish(); !done) return std::unexpected(ApkInspectError::io(done.error()));
  if (inspected) inspected->sha256 = std::move(digest).finalize_hex();
  return inspected;
}

// The hash streams the whole file on a thread of its own while the archive
// is read on this one; the two share nothing but the path. Without a second
// thread the hash simply runs first.
ApkResult<InspectedPackage> inspect_beside_hash(const std::filesystem::path& path,
                                                const ApkResult<zip_reader::ZipFileIndex>& zip,
                                                const std::string& file_name) {
  // Written by the hashing thread and read here only after join(), which is what orders the two.
  // Either branch below fills it, so it has a value by then.
  std::optional<std::expected<std::string, IoError>> digest;
  std::thread hasher;
  try {
    hasher = std::thread([&] { digest = sha256::sha256_file_hex(path); });
  } catch (const std::system_error&) {
    digest = sha256::sha256_file_hex(path);
  }
  // An archive that did not open still waits for the hash, whose own failure comes first.
  auto inspected =
      zip ? inspect_zip_source(*zip, file_name, {}) : ApkResult<InspectedPackage>(std::unexpected(zip.error()));
  if (hasher.joinable()) hasher.join();
  if (!*digest) return std::unexpected(ApkInspectError::io(digest->error()));
  if (inspected) inspected->sha256 = std::move(**digest);
  return inspected;
}

}  // namespace

// A file that cannot be hashed fails as Io, whatever the archive gave.
ApkResult<InspectedPackage> inspect_package_file(const std::filesystem::path& path) {
  const std::string file_name = utf8_lossy(path.filename().native());
  auto zip = zip_reader::ZipFileIndex::open(path);
  // A failed open is handed on, not returned at once, because the hash has to be tried first.
  if (zip && walks_table_in_passing(*zip)) return inspect_in_one_pass(*zip, file_name);
  return inspect_beside_hash(path, zip, file_name);
}

}  // namespace wevi_apk
