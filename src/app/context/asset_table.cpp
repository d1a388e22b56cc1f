/*
 * Turns a request path into a decompressed front-end file with its content type and, for HTML, a
 * policy header. serve_asset normalizes the path to a table key and tries a few candidate keys
 * through get_asset, which finds the entry and decodes its brotli stream anew on each call. The
 * table is only read, nothing is cached, and the result owns its bytes.
 */
#include "app/context/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "app/context/shell_config.hpp"
#include "proto/unicode/hex_digit.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_zivara_app_lib::context {
namespace {

// Binary search: entries must be in ascending byte order of key, or a present key can be missed.
// lower_bound may stop at the next greater key, hence the equality test.
const AssetEntry* find(const AssetTable& table, std::string_view key) {
  const auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                                   [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  return it != table.entries.end() && it->key == key ? &*it : nullptr;
}

// "%XX" becomes its byte; "+" stays (this is a path, not a form).
std::string percent_decode_path(std::string_view text) {
  using wevi_proto::unicode::hex_digit_value;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs both digits inside the text, so "%4" at the end and "%zz" are copied
    // unchanged. Decoding is one pass: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  // Repair waits until all bytes are decoded, because one character may span several escapes, as
  // "%C3%A9" does.
  return wevi_proto::unicode::from_utf8_lossy(out);
}

std::string_view content_type_of(std::string_view key) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"}, {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".ico", "image/x-icon"},      {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".txt", "text/plain"},        {".map", "application/json"},
  };
  for (const auto& t : kTypes)
    if (key.ends_with(t.ext)) return t.type;
  return "application/octet-stream";
}

}  // namespace

std::optional<std::vector<std::uint8_t>> get_asset(const AssetTable& table, std::string_view key) {
  const AssetEntry* e = find(table, key);
  if (!e) return std::nullopt;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::vector<std::uint8_t> out;
  // The compressed size is only a first guess at the decoded size; the vector grows past it as
  // needed.
  out.reserve(e->size);
  std::array<std::uint8_t, 4096> buf;
  const std::uint8_t* in = e->data;
  std::size_t in_left = e->size;
  for (;;) {
    std::uint8_t* next_out = buf.data();
    std::size_t out_left = buf.size();
    const auto rc = BrotliDecoderDecompressStream(dec.get(), &in_left, &in, &out_left, &next_out, nullptr);
    // Append before looking at the result code, since the last chunk arrives together with
    // success.
    out.insert(out.end(), buf.data(), next_out);
    // The stream must end exactly where the stored bytes end; leftover bytes make the asset
    // absent. All input is offered from the first call, so a request for more means a truncated
    // stream.
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) return in_left == 0 ? std::optional(std::move(out)) : std::nullopt;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or the stream ends early
  }
}

std::span<const std::string_view> global_script_hashes() {
  // The shell adds its bridge as a user script, which the page's policy does
  // not govern: it places no script into pages that a hash would admit.
  return {};
}

std::string page_policy(std::span<const std::string_view> hashes) {
  std::string out;
  bool has_script_src = false;
  std::string_view rest = kContentSecurityPolicy;
  while (!rest.empty()) {
    const auto end = rest.find("; ");
    std::string directive(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    // The blank after the name keeps longer names such as "script-src-elem" from matching.
    if (directive.starts_with("script-src ") || directive == "script-src") {
      has_script_src = true;
      if (!hashes.empty() && directive.find(" 'self'") == std::string::npos) directive += " 'self'";
      for (std::string_view h : hashes) (directive += ' ') += h;
    }
    if (!out.empty()) out += "; ";
    out += directive;
  }
  if (!has_script_src && !hashes.empty()) {
    out += "; script-src 'self'";
    for (std::string_view h : hashes) (out += ' ') += h;
  }
  return out;
}

std::string normalize_asset_path(std::string_view path) {
  // The trailing slash goes before decoding and the leading one after it, so "a%2F" keeps its
  // slash as "/a/", while "%2Fa" becomes "/a".
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string p = percent_decode_path(path);
  if (p.starts_with('/')) p.erase(0, 1);
  if (p.empty()) p = "index.html";
  return "/" + p;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path) {
  const std::string key = normalize_asset_path(path);
  // "/settings" tries "/settings", "/settings.html", "/settings/index.html", then "/index.html".
  // An unknown path, even "/x.png", therefore yields the index page, typed as HTML because the
  // type follows the candidate and not the request.
  for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    auto body = get_asset(table, candidate);
    if (!body) continue;
    ServedAsset out;
    out.content_type = content_type_of(candidate);
    if (candidate.ends_with(".html")) out.policy = page_policy(global_script_hashes());
    // Moved only after the type and policy have been taken from it.
    out.key = std::move(candidate);
    out.body = std::move(*body);
    return out;
  }
  return std::nullopt;
}

}  // namespace wevi_zivara_app_lib::context
