// Package inspection: turns an Android package file, or a split bundle of
// inner packages, into one record (label, version, SDK levels, ABIs, game
// guess, orientation, icon, size and SHA-256) without Android tooling.
//
// Blocking (file reads, hashing, inflation): callers run it on the blocking
// pool. Each call is self-contained and shares nothing, so any number may run
// at once. Memory is bounded by the per-read caps below and the ZIP reader's
// own limits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apk/arsc/arsc.hpp"
#include "apk/axml/axml.hpp"
#include "apk/base/error.hpp"
#include "apk/base/file_pass.hpp"
#include "apk/zip_reader/zip_reader.hpp"

namespace wevi_apk {

struct InspectedPackage {
  std::string file_name;    // last path component, lossy UTF-8
  uint64_t size_bytes = 0;  // as the ZIP reader measured the file
  std::string sha256;       // 64 lower-case hex digits
  bool is_split_bundle = false;
  uint64_t split_count = 1;  // inner packages of a bundle, base included
  std::string package_name;  // never empty
  std::string app_label;
  // Every locale's label when the manifest's label is a reference ("default"
  // for the configuration without language); empty otherwise.
  std::map<std::string, std::string> localized_labels;
  std::string version_name = "1.0";
  uint32_t version_code = 1;
  std::optional<uint32_t> min_sdk_version;
  std::optional<uint32_t> target_sdk_version;
  std::vector<std::string> native_abis;  // unique, sorted by bytes
  bool arm64_compatible = true;
  bool is_game = false;
  std::string recommended_orientation = "portrait";  // or "landscape"
  std::vector<std::string> permissions;
  std::optional<std::vector<uint8_t>> icon_bytes;
  std::optional<std::string> icon_mime;  // "image/webp" or "image/png", set with icon_bytes
  bool declares_accessibility_service = false;
  bool declares_media_projection = false;
};

// Read caps, in bytes.
inline constexpr uint64_t kManifestCap = 64ull << 20;
inline constexpr uint64_t kResourceTableCap = 64ull << 20;
inline constexpr uint64_t kBaseSplitCap = 128ull << 20;
inline constexpr uint64_t kOtherSplitCap = 96ull << 20;
inline constexpr uint64_t kIconCap = 8ull << 20;
inline constexpr uint64_t kXmlDrawableCap = 1ull << 20;
inline constexpr int kMaxDrawableDepth = 3;
// A bundle with more inner packages is refused rather than read.
inline constexpr size_t kMaxSplits = 64;

// Hashes the file and reads it through the ZIP reader: a single package
// when it has a root "AndroidManifest.xml", otherwise a split bundle. A
// stored resource table is walked as the hash's read goes by it.
ApkResult<InspectedPackage> inspect_package_file(const std::filesystem::path& path);

// The dispatch on an opened archive.
ApkResult<InspectedPackage> inspect_zip_source(const zip_reader::ZipFileIndex& zip, const std::string& file_name,
                                               const std::string& sha256);

// One package over any archive (the file itself, or a bundle's base held in
// memory); is_split_bundle false, split_count 1. A stored table of the file
// is walked from `pass` when one goes through the same file.
ApkResult<InspectedPackage> inspect_single_apk_zip(const zip_reader::ZipSource& zip, const std::string& file_name,
                                                   uint64_t size_bytes, const std::string& sha256,
                                                   FilePass* pass = nullptr);

struct LibScan {
  std::set<std::string> abis;
  bool engine_library = false;  // Unity, Unreal, Cocos2d or Godot
};
LibScan scan_zip_abis_and_game_libs(const std::vector<zip_reader::ZipEntryMeta>& entries);

struct Icon {
  std::vector<uint8_t> bytes;
  std::string mime;
};
// Follows an icon attribute to an image file: a bitmap path directly, an XML
// drawable through its layers (depth 0 to kMaxDrawableDepth).
std::optional<Icon> resolve_icon_attr_in_zip(const zip_reader::ZipSource& zip, const arsc::ArscIndex& resources,
                                             const axml::AttrVal& attr, int depth);
// The attribute path, then the launcher-name scan of all entries.
std::optional<Icon> find_package_icon(const zip_reader::ZipSource& zip, const arsc::ArscIndex& resources,
                                      const axml::ParsedManifest& manifest);

bool is_known_game_package(std::string_view package_name);
std::string fallback_stem_label(std::string_view file_name, std::string_view package_name);
std::string mime_for_path(std::string_view path);
// "portrait" or "landscape" from the launcher's screenOrientation value.
std::string recommended_orientation(std::optional<uint32_t> launcher_orientation, bool is_game);

}  // namespace wevi_apk
