#include "app/context/asset_table.hpp"

#include <brotli/encode.h>

#include <fstream>
#include <iterator>

#include "app/context/shell_config.hpp"

namespace wevi_zivara_app_lib::context {
const AssetTable& test_assets();  // generated from tests/app/context/dist
}  // namespace wevi_zivara_app_lib::context

namespace ctx = wevi_zivara_app_lib::context;

namespace {

std::vector<std::uint8_t> file_bytes(const std::string& rel) {
  std::ifstream in(std::string(WEVI_TEST_DIST) + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

}  // namespace

TEST(AssetTable, GeneratedTableHoldsEveryFileSortedAndDecodesToItsBytes) {
  const auto& table = ctx::test_assets();
  std::vector<std::string> keys;
  for (const auto& e : table.entries) keys.emplace_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/about.html", "/assets/a b+c.txt", "/assets/app.js", "/assets/mod.wasm",
                                            "/docs/index.html", "/entry.json", "/index.html"}));
  for (const auto& key : keys) {
    const auto got = ctx::get_asset(table, key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, file_bytes(key)) << key;
  }
  const auto wasm = ctx::get_asset(table, "/assets/mod.wasm");
  ASSERT_TRUE(wasm);
  EXPECT_EQ(*wasm, (std::vector<std::uint8_t>{0, 'a', 's', 'm', 1, 0, 0, 0}));
  EXPECT_FALSE(ctx::get_asset(table, "/INDEX.html"));
  EXPECT_FALSE(ctx::get_asset(table, "index.html"));
}

TEST(AssetTable, BrokenStreamsAreAbsent) {
  const auto good = brotli(std::string(10'000, 'x') + "end");
  auto truncated = good;
  truncated.resize(good.size() / 2);
  auto trailing = good;
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x12};
  const ctx::AssetEntry entries[] = {{"/a", garbage.data(), garbage.size()},
                                     {"/b", good.data(), good.size()},
                                     {"/c", truncated.data(), truncated.size()},
                                     {"/d", trailing.data(), trailing.size()}};
  const ctx::AssetTable table{entries};
  EXPECT_FALSE(ctx::get_asset(table, "/a"));
  ASSERT_TRUE(ctx::get_asset(table, "/b"));
  EXPECT_EQ(ctx::get_asset(table, "/b")->size(), 10'003u);
  EXPECT_FALSE(ctx::get_asset(table, "/c"));
  EXPECT_FALSE(ctx::get_asset(table, "/d"));
  // No page to fall back to: the request fails.
  EXPECT_FALSE(ctx::serve_asset(table, "/a"));
}

TEST(AssetTable, ServingFallbacksTypesAndPolicy) {
  struct Case {
    std::string_view path, key, type;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/mod.wasm", "/assets/mod.wasm", "application/wasm"},
      {"/entry.json", "/entry.json", "application/json"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/a%20b+c.txt", "/assets/a b+c.txt", "text/plain"},
      {"/assets/a%20b%2bc.txt", "/assets/a b+c.txt", "text/plain"},
      {"/nothing.js", "/index.html", "text/html"},
      {"/ASSETS/app.js", "/index.html", "text/html"},
      {"/../dist/assets/app.js", "/index.html", "text/html"},
      {"/assets/%2e%2e/entry.json", "/index.html", "text/html"},
      {"//assets/app.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    const auto got = ctx::serve_asset(ctx::test_assets(), c.path);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->key, c.key) << c.path;
    EXPECT_EQ(got->content_type, c.type) << c.path;
    EXPECT_EQ(got->body, file_bytes(got->key)) << c.path;
    if (c.key.ends_with(".html")) {
      EXPECT_EQ(got->policy, ctx::page_policy(ctx::global_script_hashes())) << c.path;
    } else {
      EXPECT_FALSE(got->policy) << c.path;
    }
  }
}

TEST(AssetTable, PagePolicyAppendsHashesToScriptSrc) {
  EXPECT_EQ(ctx::page_policy({}), ctx::kContentSecurityPolicy);
  const std::string_view hashes[] = {"'sha256-AAAA'", "'sha256-BBBB'"};
  const std::string policy = ctx::page_policy(hashes);
  EXPECT_NE(policy.find("; script-src 'self' weviota: http://weviota.localhost https://weviota.localhost "
                        "'sha256-AAAA' 'sha256-BBBB'; connect-src"),
            std::string::npos)
      << policy;
  EXPECT_EQ(policy.size(), ctx::kContentSecurityPolicy.size() + 2 * (1 + 13));
}
