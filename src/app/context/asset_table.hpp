// The embedded UI: every file of the front-end build, brotli-compressed into
// constant data when the program is built (gen/asset_table_gen.cpp), and
// what the shell serves from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wevi_zivara_app_lib::context {

struct AssetEntry {
  std::string_view key;  // "/index.html": the path below the front-end folder
  const std::uint8_t* data;
  std::size_t size;  // stored (compressed) bytes
};

// Entries sorted by key (bytes), compared exactly.
struct AssetTable {
  std::span<const AssetEntry> entries;
};

// The table of the program's own front-end build.
const AssetTable& embedded_assets();

// The decoded bytes of `key`, or absent when the key is missing or its
// stored bytes are not one valid brotli stream.
std::optional<std::vector<std::uint8_t>> get_asset(const AssetTable& table, std::string_view key);

// Hashes ("'sha256-...'") of the scripts the shell places into its pages;
// they go to script-src of every page the shell serves.
std::span<const std::string_view> global_script_hashes();

// The policy header of a page: the shell's policy with 'self' and `hashes`
// appended to script-src (created when missing).
std::string page_policy(std::span<const std::string_view> hashes);

struct ServedAsset {
  std::string key;  // the table key finally served
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::optional<std::string> policy;  // Content-Security-Policy, on ".html" keys only
};

// "/index.html" for "", "/" and "index.html/": one trailing "/" and one
// leading "/" removed, the rest percent-decoded (invalid UTF-8 replaced).
std::string normalize_asset_path(std::string_view path);

// The request for `path` (the address's path): the path itself, then with
// ".html", then with "/index.html", then the page; absent when all fail.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path);

}  // namespace wevi_zivara_app_lib::context
