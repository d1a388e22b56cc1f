// The bundle archive reader against GNU tar and bsdtar (the same trees from
// the archives both accept), and crafted archives for every refusal and cap.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/ota_hot_ui/bundle_support.hpp"
#include "app/ota_updater/ui_archive.hpp"

namespace {

namespace ota = wevi_zivara_app_lib::ota_updater;
using namespace hot_ui_test;

// A file under `root` by a relative path longer than the system's path limit:
// one folder at a time.
std::string read_beneath(const fs::path& root, const std::string& rel) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  std::size_t start = 0;
  for (std::size_t slash; dir >= 0 && (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    const int next = ::openat(dir, rel.substr(start, slash - start).c_str(), O_RDONLY | O_DIRECTORY);
    ::close(dir);
    dir = next;
  }
  if (dir < 0) return "";
  const int fd = ::openat(dir, rel.substr(start).c_str(), O_RDONLY);
  ::close(dir);
  if (fd < 0) return "";
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

TEST(BundleArchive, GnuTarFormatsExtractToTheTreeGnuTarAndBsdtarMake) {
  // A name over 100 bytes goes into the ustar prefix or a GNU long name;
  // pax keeps it only in its extended header, which the reader skips, so
  // the pax archive holds short names alone.
  const std::string long_name = std::string(70, 'n') + "/" + std::string(70, 'p') + "/" + std::string(70, 'm') + ".js";
  for (const char* format : {"ustar", "gnu", "pax"}) {
    SCOPED_TRACE(format);
    wevi_test::TempDir dir;
    Tree files = sample_bundle();
    files["deep/a/b/c/d.txt"] = "deep";
    files["empty-dir"] = "<dir>";
    if (std::string_view(format) != "pax") files[long_name] = "a long name";
    write_tree(dir / "src", files);
    const fs::path archive = gnu_tar(dir / "src", dir / "bundle.tar.gz", format);
    const auto count = ota::extract_safe_ui_tar_gz_file(archive, dir / "ours");
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, std::string_view(format) == "pax" ? 6u : 7u);
    EXPECT_EQ(tree_of(dir / "ours"), tree_of(dir / "src"));
    for (const char* peer : {"tar", "bsdtar"}) {
      fs::create_directories(dir / peer);
      ASSERT_TRUE(run_ok({peer, "-C", (dir / peer).string(), "-xzf", archive.string()}));
      EXPECT_EQ(tree_of(dir / "ours"), tree_of(dir / peer)) << peer;
    }
  }
}

// Archives every reader takes: what ours extracts, and the same tree from
// GNU tar and bsdtar where `peers` is set.
struct GoodCase {
  const char* name;
  Tree expected;
  bool peers = true;
};

TEST(BundleArchive, CraftedHeadersThatAreFine) {
  const std::string deep = [] {
    std::string n;
    while (n.size() < 4096) n += (n.empty() ? "" : "/") + std::string(200, 'd');
    return n.substr(0, 4096);
  }();
  std::vector<std::string> many;
  const std::vector<GoodCase> cases = {
      {"base256", {{"big.bin", std::string(1000, 'b')}}},
      {"octal_blank", {{"a.txt", std::string(1000, 'x')}}},
      {"octal_plus", {{"a.txt", std::string(15, 'y')}}, false},
      {"dot_entries",
       {{"index.html", "i"}, {"assets", "<dir>"}, {"assets/main.js", "m"}, {"etc", "<dir>"}, {"etc/x", "e"}},
       false},
      {"overwrite", {{"a.txt", "second"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wevi_test::TempDir dir;
    const fs::path archive = crafted(dir.path(), c.name);
    const auto count = ota::extract_safe_ui_tar_gz_file(archive, dir / "ours");
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(tree_of(dir / "ours"), c.expected);
    if (!c.peers) continue;
    for (const char* peer : {"tar", "bsdtar"}) {
      fs::create_directories(dir / peer);
      ASSERT_TRUE(run_ok({peer, "-C", (dir / peer).string(), "-xzf", archive.string()}));
      EXPECT_EQ(tree_of(dir / peer), c.expected) << peer;
    }
  }
  {
    // A GNU long name of exactly 4096 bytes names the next entry (a path
    // longer than GNU tar itself can open, so ours alone is checked).
    wevi_test::TempDir dir;
    const auto count = ota::extract_safe_ui_tar_gz_file(crafted(dir.path(), "long4096"), dir / "ours");
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 2u);
    EXPECT_EQ(read_beneath(dir / "ours", deep), "deep");
    EXPECT_FALSE(fs::exists(dir / "ours" / "short-name-ignored"));
  }
}

TEST(BundleArchive, FileCountAndSizeCapsHoldAtTheirEdges) {
  struct Case {
    const char* name;
    std::string error;  // empty: extracts
  };
  const Case cases[] = {
      {"files2048", ""},
      {"files2049", "UI bundle exceeds maximum allowed file count"},
      {"size48", ""},
      {"size48plus1", "extracted UI archive exceeds 48 MiB safety ceiling"},
      {"size48pax", "extracted UI archive exceeds 48 MiB safety ceiling"},
      {"endless_headers", "extracted UI archive exceeds 48 MiB safety ceiling"},
      {"bomb", "extracted UI archive exceeds 48 MiB safety ceiling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wevi_test::TempDir dir;
    const auto got = ota::extract_safe_ui_tar_gz_file(crafted(dir.path(), c.name), dir / "ours");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, std::string(c.name) == "files2048" ? 2048u : 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(BundleArchive, UnsafeAndBrokenArchivesAreRefusedWithTheirText) {
  struct Case {
    std::string name;
    std::string error;
    std::string cut = {};  // the gzip stream cut after this many bytes
  };
  const std::vector<Case> cases = {
      {"unsafe:../x", "unsafe tar entry path rejected: '../x'"},
      {"unsafe:a//b", "unsafe tar entry path rejected: 'a//b'"},
      {"unsafe:a/./b", "unsafe tar entry path rejected: 'a/./b'"},
      {"unsafe:C:x", "unsafe tar entry path rejected: 'C:x'"},
      {"unsafe:a\\b", "unsafe tar entry path rejected: 'a\\b'"},
      {"unsafe:x/../../y", "unsafe tar entry path rejected: 'x/../../y'"},
      {"symlink", "symlinks/hardlinks prohibited in UI bundle: 'link'"},
      {"hardlink", "symlinks/hardlinks prohibited in UI bundle: 'hard'"},
      {"symlink_unsafe", "unsafe tar entry path rejected: '../link'"},
      {"long4097", "GNU long name entry exceeds 4 KiB limit"},
      {"octal_minus", "invalid tar octal size '-1': invalid digit found in string"},
      {"only_dirs", "UI bundle tar archive contained zero files"},
      {"cut_header", "truncated tar header"},
      {"cut_payload", "truncated tar entry payload"},
      {"files2048", "truncated tar entry payload", "2000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wevi_test::TempDir dir;
    const auto got = ota::extract_safe_ui_tar_gz_file(crafted(dir.path(), c.name, ".tar.gz", c.cut), dir / "ours");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    // Nothing is ever written outside the destination.
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_TRUE(e.path().filename() == "ours" || e.path().extension() == ".gz") << e.path();
  }
}

TEST(BundleArchive, PlainTarAndFileErrors) {
  wevi_test::TempDir dir;
  // The tar layer alone reads the same archive without gzip.
  const fs::path plain = crafted(dir.path(), "dot_entries", ".tar");
  const auto bytes = wevi_test::file_text(plain);
  const auto count = ota::extract_safe_ui_tar_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), dir / "plain");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 3u);

  const auto missing = ota::extract_safe_ui_tar_gz_file(dir / "no-such.tar.gz", dir / "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("读取前端热更包失败: ")) << missing.error();

  // Not gzip at all: the decoder's fault, as a stream fault.
  const auto not_gzip = ota::extract_safe_ui_tar_gz_file(plain, dir / "y");
  ASSERT_FALSE(not_gzip);
  EXPECT_TRUE(not_gzip.error().starts_with("corrupt gzip/tar stream: ")) << not_gzip.error();

  wevi_test::write_file(dir / "blocker", "a file where the folder should go");
  const auto blocked = ota::extract_safe_ui_tar_gz_file(crafted(dir.path(), "overwrite"), dir / "blocker" / "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("failed creating extraction dir: ")) << blocked.error();
}

TEST(BundleArchive, TarFieldsAreTrimmedAtTheirFirstNul) {
  const auto field = [](std::string_view s) {
    return ota::trim_tar_field(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(field(std::string_view("  name.js \0junk", 15)), "name.js");
  EXPECT_EQ(field("no-nul-at-all"), "no-nul-at-all");
  EXPECT_EQ(field(std::string_view("\0abc", 4)), "");
  EXPECT_EQ(field("bad\xff"
                  "byte"),
            "bad\xEF\xBF\xBD"
            "byte");
}

}  // namespace
