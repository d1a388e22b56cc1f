// The weviota scheme handler: content types, refused paths, missing files,
// the preflight, queries and HEAD.
#include <string>
#include <utility>
#include <vector>

#include "app/ota_hot_ui/bundle_support.hpp"
#include "app/ota_updater/weviota_scheme.hpp"

namespace {

namespace ota = wevi_zivara_app_lib::ota_updater;
using namespace hot_ui_test;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The 403 and 404 answers share these headers. They carry no Cache-Control, so a refusal is not
// marked immutable as a served file is.
const Headers kRefusedHeaders = {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "text/plain; charset=utf-8"}};

// The headers of a served file, in the exact order the handler must return them, since the
// comparison is between vectors. Marking files immutable for a year fits because the bundle
// version is part of the URL.
Headers served(std::string type) {
  return {{"Content-Type", std::move(type)},
          {"Access-Control-Allow-Origin", "*"},
          {"Cache-Control", "public, max-age=31536000, immutable"}};
}

// Turns the body bytes into a string so that a mismatch prints readably.
std::string body(const ota::WeviotaResponse& r) { return {r.body.begin(), r.body.end()}; }

TEST(WeviotaScheme, RequestTable) {
  wevi_test::TempDir dir;
  const fs::path bundle = dir / "hot_ui" / "v0.1.8.0070";
  // Two names differ only in case, so the tree needs a case-sensitive file system. Their different
  // contents show that path case is kept, while the .JS extension still gets the JavaScript type.
  write_tree(bundle, {{"index.html", "<p>i</p>"},
                      {"ASSETS/MAIN.JS", "upper"},
                      {"assets/main.js", "js"},
                      {"assets/m.mjs", "mjs"},
                      {"a.css", "css"},
                      {"a.json", "{}"},
                      {"a.svg", "svg"},
                      {"a.png", "png"},
                      {"a.webp", "webp"},
                      {"a.jpg", "jpg"},
                      {"a.jpeg", "jpeg"},
                      {"f.woff2", "woff2"},
                      {"m.wasm", "wasm"},
                      {"old.htm", "htm"},
                      {"folder/x", "x"},
                      {"%41.js", "literal percent"}});
  // The link points at a servable file inside the same bundle, so its 404 comes from being a link
  // and not from its target.
  fs::create_symlink(bundle / "index.html", bundle / "link.html");
  // A real file one level above the version folder: a traversal that got through would return this
  // text instead of a refusal.
  wevi_test::write_file(dir / "hot_ui" / "secret.txt", "outside any version folder");
  struct Case {
    std::string method, uri;
    int status;
    Headers headers;
    std::string body;
  };
  const std::string base = "weviota://localhost/v0.1.8.0070/";
  // Query and fragment are cut off, the host is not compared, and extra slashes before the version
  // are dropped. Inside the bundle path an empty segment, a dot segment, a backslash or a colon
  // gives 403. Malformed version folders such as V0.1.8.0070, v1 and v..0 also give 403, while the
  // well-formed v0.1.8.0099 gives 404 because it is not installed.
  const std::vector<Case> cases = {
      {"GET", base + "index.html", 200, served("text/html; charset=utf-8"), "<p>i</p>"},
      {"GET", base + "ASSETS/MAIN.JS", 200, served("text/javascript; charset=utf-8"), "upper"},
      {"GET", base + "assets/main.js?x=1", 200, served("text/javascript; charset=utf-8"), "js"},
      {"GET", base + "assets/main.js#frag", 200, served("text/javascript; charset=utf-8"), "js"},
      {"GET", base + "assets/m.mjs", 200, served("text/javascript; charset=utf-8"), "mjs"},
      {"GET", base + "a.css", 200, served("text/css; charset=utf-8"), "css"},
      {"GET", base + "a.json", 200, served("application/json; charset=utf-8"), "{}"},
      {"GET", base + "a.svg", 200, served("image/svg+xml"), "svg"},
      {"GET", base + "a.png", 200, served("image/png"), "png"},
      {"GET", base + "a.webp", 200, served("image/webp"), "webp"},
      {"GET", base + "a.jpg", 200, served("image/jpeg"), "jpg"},
      {"GET", base + "a.jpeg", 200, served("image/jpeg"), "jpeg"},
      {"GET", base + "f.woff2", 200, served("font/woff2"), "woff2"},
      {"GET", base + "m.wasm", 200, served("application/wasm"), "wasm"},
      {"GET", base + "old.htm", 200, served("application/octet-stream"), "htm"},
      {"HEAD", base + "index.html", 200, served("text/html; charset=utf-8"), "<p>i</p>"},
      {"POST", base + "index.html", 200, served("text/html; charset=utf-8"), "<p>i</p>"},
      {"GET", "weviota://another-host/v0.1.8.0070/a.css", 200, served("text/css; charset=utf-8"), "css"},
      {"GET", "weviota://localhost///v0.1.8.0070/a.css", 200, served("text/css; charset=utf-8"), "css"},
      {"GET", base, 403, kRefusedHeaders, "forbidden path"},
      {"GET", "weviota://localhost/v0.1.8.0070", 403, kRefusedHeaders, "forbidden path"},
      {"GET", "weviota://localhost/V0.1.8.0070/index.html", 403, kRefusedHeaders, "forbidden path"},
      {"GET", "weviota://localhost/v1/index.html", 403, kRefusedHeaders, "forbidden path"},
      {"GET", "weviota://localhost/v..0/index.html", 403, kRefusedHeaders, "forbidden path"},
      {"GET", base + "../secret.txt", 403, kRefusedHeaders, "forbidden path"},
      {"GET", base + "assets//main.js", 403, kRefusedHeaders, "forbidden path"},
      {"GET", base + "assets\\main.js", 403, kRefusedHeaders, "forbidden path"},
      {"GET", base + "C:main.js", 403, kRefusedHeaders, "forbidden path"},
      {"GET", base + "./index.html", 403, kRefusedHeaders, "forbidden path"},
      {"GET", base + "%2e%2e/secret.txt", 404, kRefusedHeaders, "not found"},
      {"GET", base + "%41.js", 200, served("text/javascript; charset=utf-8"), "literal percent"},
      {"GET", base + "A.js", 404, kRefusedHeaders, "not found"},
      {"GET", base + "folder", 404, kRefusedHeaders, "not found"},
      {"GET", base + "link.html", 404, kRefusedHeaders, "not found"},
      {"GET", "weviota://localhost/v0.1.8.0099/index.html", 404, kRefusedHeaders, "not found"},
  };
  // Percent sequences are not decoded: %41.js finds the file with that literal name, A.js finds
  // nothing, and %2e%2e is an ordinary folder name that does not exist, hence 404 rather than 403.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    // The handler gets the data directory and looks for hot_ui below it. HEAD and POST rows expect
    // the same body as GET, so of the methods tried here only OPTIONS is answered differently.
    const auto r = ota::handle_weviota_uri_request(dir.path(), c.method, c.uri);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(body(r), c.body);
  }
}

TEST(WeviotaScheme, PreflightForAnyPath) {
  // The directory stays empty, so the 204 cannot depend on an installed bundle.
  wevi_test::TempDir dir;
  const Headers preflight = {{"Access-Control-Allow-Origin", "*"},
                             {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
                             {"Access-Control-Allow-Headers", "*"}};
  // A valid address, a traversal and an empty string get the same answer, which shows that OPTIONS
  // is settled before the address is judged. The same traversal with GET would be a refused path.
  for (const char* uri : {"weviota://localhost/v0.1.8.0070/index.html", "weviota://localhost/../../etc/passwd", ""}) {
    const auto r = ota::handle_weviota_uri_request(dir.path(), "OPTIONS", uri);
    EXPECT_EQ(r.status, 204) << uri;
    EXPECT_EQ(r.headers, preflight);
    EXPECT_TRUE(r.body.empty());
  }
}

}  // namespace
