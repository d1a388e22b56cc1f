/*
 * Runs the two ZIP indexes, ZipFileIndex on a path and ZipSliceIndex on bytes in memory, over
 * archives whose defects are chosen field by field. Most tests build the bytes with build_zip, put
 * them on disk with store when a path is needed, open an index and then read entries under a size
 * cap. Where the two indexes are meant to agree, the same bytes go to both; where they differ, the
 * difference itself is asserted. Failures are mostly compared by their full text, so rewording a
 * reader message breaks tests here. One test instead takes external tools as the reference.
 */
#include <gtest/gtest.h>

#include "apk/zip_reader/zip_reader.hpp"

#include <random>
#include <sstream>

#include "apk/support/peer.hpp"
#include "apk/support/zip_builder.hpp"

namespace {

using namespace wevi_apk::zip_reader;
using wevi_apk::ApkInspectError;
using wevi_apk_test::build_zip;
using wevi_apk_test::ScratchDir;
using wevi_apk_test::ZipBuildEntry;
using wevi_apk_test::ZipBuildOptions;

constexpr uint64_t MiB = 1024 * 1024;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The bytes of a read, comparable with the expected vectors.
std::vector<uint8_t> got(const wevi_apk::ByteBuffer& b) { return {b.begin(), b.end()}; }

// The fixed seed makes each run use the same bytes, which deflate can hardly shrink.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The same archive opened both ways.
struct Opened {
  // Holds the scratch directory together with the path inside it, so both last as long as the test
  // keeps the object. data has the same bytes as the file.
  ScratchDir dir;
  std::vector<uint8_t> data;
  std::filesystem::path path;
};

// Takes the bytes by value: a test that still needs its own copy passes an lvalue.
std::unique_ptr<Opened> store(std::vector<uint8_t> data) {
  auto o = std::make_unique<Opened>();
  o->data = std::move(data);
  o->path = o->dir / "a.zip";
  wevi_apk_test::write_file(o->path, o->data);
  return o;
}

// Keeps directory order and repeated names, so comparisons cover both.
std::vector<std::string> names_of(const ZipSource& z) {
  std::vector<std::string> out;
  for (const auto& e : z.entries()) out.push_back(e.name);
  return out;
}

// Archives written by Debian's zip and by python3's zipfile (forced ZIP64)
// list and read exactly as zipinfo and unzip -p see them.
TEST(ZipReaderPeers, ListingAndBytesMatchZipinfoAndUnzip) {
  auto zip = wevi_apk_test::find_tool("zip");
  auto zipinfo = wevi_apk_test::find_tool("zipinfo");
  auto unzip = wevi_apk_test::find_tool("unzip");
  auto python = wevi_apk_test::find_tool("python3");
  // One missing tool skips the whole comparison, since each has a part in making or checking the
  // archives.
  if (!zip || !zipinfo || !unzip || !python) GTEST_SKIP() << "zip, zipinfo, unzip or python3 missing";

  ScratchDir dir;
  auto src = dir / "src";
  std::filesystem::create_directories(src / "res/mipmap-xxhdpi");
  std::filesystem::create_directories(src / "lib/arm64-v8a");
  // The inputs differ on purpose: random bytes that barely compress, a seven-letter pattern that
  // compresses well, an empty file and a name outside ASCII.
  wevi_apk_test::write_file(src / "AndroidManifest.xml", random_bytes(3000, 1));
  std::vector<uint8_t> text;
  for (int i = 0; i < 20000; ++i) text.push_back(static_cast<uint8_t>('a' + i % 7));
  wevi_apk_test::write_file(src / "res/mipmap-xxhdpi/ic_launcher.png", text);
  wevi_apk_test::write_file(src / "lib/arm64-v8a/libx.so", random_bytes(300000, 2));
  wevi_apk_test::write_file(src / "empty.txt", {});
  wevi_apk_test::write_file(src / "名字.txt", bytes_of("zh"));

  auto made_by_zip = dir / "zip.zip";
  // -D leaves out directory entries, so each listed name is a file whose bytes can be compared.
  // Running inside src keeps the names relative.
  ASSERT_EQ(wevi_apk_test::run_tool({*zip, "-q", "-r", "-D", made_by_zip.string(), "."}, src).status, 0);
  auto made_by_python = dir / "py64.zip";
  // force_zip64 puts a ZIP64 extra field into the local headers of even these small files, so a
  // reader has to skip it to reach the payload.
  std::string script =
      "import zipfile,sys,os\n"
      "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
      "  for root,_,files in os.walk(sys.argv[2]):\n"
      "    for f in sorted(files):\n"
      "      p=os.path.join(root,f)\n"
      "      with z.open(os.path.relpath(p,sys.argv[2]),'w',force_zip64=True) as o: o.write(open(p,'rb').read())\n";
  ASSERT_EQ(wevi_apk_test::run_tool({*python, "-c", script, made_by_python.string(), src.string()}).status, 0);

  for (const auto& archive : {made_by_zip, made_by_python}) {
    SCOPED_TRACE(archive.filename().string());
    auto listing = wevi_apk_test::run_tool({*zipinfo, "-1", archive.string()});
    ASSERT_EQ(listing.status, 0);
    std::vector<std::string> expected;
    std::istringstream lines(listing.out);
    // zipinfo -1 prints one name per line; this split relies on no test name holding a line break.
    for (std::string line; std::getline(lines, line);) expected.push_back(line);

    auto file_index = ZipFileIndex::open(archive);
    ASSERT_TRUE(file_index.has_value()) << file_index.error().text();
    EXPECT_EQ(names_of(*file_index), expected);
    EXPECT_EQ(file_index->archive_len(), std::filesystem::file_size(archive));
    // The in-memory index gets the same file read back whole, so differing results could not come
    // from differing input.
    auto whole = wevi_apk_test::read_file(archive);
    auto slice_index = ZipSliceIndex::parse(whole);
    ASSERT_TRUE(slice_index.has_value()) << slice_index.error().text();
    EXPECT_EQ(names_of(*slice_index), expected);

    for (const auto& name : expected) {
      auto peer = wevi_apk_test::run_tool({*unzip, "-p", archive.string(), name});
      ASSERT_EQ(peer.status, 0) << name;
      std::vector<uint8_t> want(peer.out.begin(), peer.out.end());
      // The largest input is 300000 bytes, far below this cap, so a failure here is not about
      // limits.
      auto from_file = file_index->read_entry_capped(name, 64 * MiB);
      ASSERT_TRUE(from_file.has_value()) << from_file.error().text();
      EXPECT_EQ(got(*from_file), want) << name;
      auto from_slice = slice_index->read_entry_capped(name, 64 * MiB);
      ASSERT_TRUE(from_slice.has_value()) << from_slice.error().text();
      EXPECT_EQ(got(*from_slice), want) << name;
    }
  }
}

TEST(ZipReaderTail, SearchOutcomes) {
  auto entry = std::vector<ZipBuildEntry>{{.name = "a", .data = bytes_of("x")}};
  // 65535 is the most a 16-bit comment length can declare; it puts the EOCD 65557 bytes before the
  // end, the farthest a valid one can be.
  std::vector<uint8_t> long_comment(65535, 'c');
  // A comment that holds an EOCD signature whose comment length would run
  // past the end: the search passes over it.
  std::vector<uint8_t> trap = {'P', 'K', 5, 6};
  // The trap has the 22 bytes of a full EOCD and declares 0x7FFF = 32767 comment bytes, with none
  // after it. A backward search meets it before the real EOCD and must go on.
  trap.resize(22, 0);
  trap[20] = 0xFF;
  trap[21] = 0x7F;
  // Each case goes through both indexes, which must give the same text or open the same archive.
  // In the last one the EOCD declares 10 comment bytes that do not exist, so the one signature
  // present does not count.
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    const char* error;  // nullptr: opens with entry "a"
  } cases[] = {
      {"empty file", {}, "invalid ZIP/APK archive: file shorter than 22-byte ZIP EOCD"},
      {"21 bytes", std::vector<uint8_t>(21, 0), "invalid ZIP/APK archive: file shorter than 22-byte ZIP EOCD"},
      {"no signature", std::vector<uint8_t>(5000, 0),
       "invalid ZIP/APK archive: End-Of-Central-Directory signature not found"},
      {"largest comment", build_zip(entry, {.comment = long_comment}), nullptr},
      {"signature inside comment", build_zip(entry, {.comment = trap}), nullptr},
      {"comment running past the end", build_zip(entry, {.comment = {}, .comment_len = 10}),
       "invalid ZIP/APK archive: End-Of-Central-Directory signature not found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = store(c.data);
    auto file_index = ZipFileIndex::open(o->path);
    auto slice_index = ZipSliceIndex::parse(o->data);
    if (c.error) {
      ASSERT_FALSE(file_index.has_value());
      EXPECT_EQ(file_index.error().text(), c.error);
      ASSERT_FALSE(slice_index.has_value());
      EXPECT_EQ(slice_index.error().text(), c.error);
    } else {
      ASSERT_TRUE(file_index.has_value()) << file_index.error().text();
      EXPECT_EQ(names_of(*file_index), std::vector<std::string>{"a"});
      ASSERT_TRUE(slice_index.has_value()) << slice_index.error().text();
      EXPECT_EQ(got(*slice_index->read_entry_capped("a", 10)), bytes_of("x"));
    }
  }
}

TEST(ZipReaderDirectory, WalkEndsQuietlyAtBadRecords) {
  // Bytes after the records that are not records: indexed up to them.
  auto o = store(build_zip({{.name = "one", .data = bytes_of("1")}, {.name = "two", .data = bytes_of("2")}},
                           {.cd_suffix = std::vector<uint8_t>(100, 0x42)}));
  // The 100 bytes of 0x42 are part of the declared directory size but hold no record signature, so
  // the walk stops there and the two entries found so far remain.
  auto index = ZipFileIndex::open(o->path);
  ASSERT_TRUE(index.has_value()) << index.error().text();
  EXPECT_EQ(names_of(*index), (std::vector<std::string>{"one", "two"}));

  // A last record whose name runs past the buffer is dropped.
  auto cd = build_zip({{.name = "first", .data = {}}, {.name = "second", .data = {}}});
  // Parsed just for the first local header's offset, from which the start of the directory is
  // worked out.
  auto start = ZipSliceIndex::parse(cd);
  ASSERT_TRUE(start.has_value());
  // Both entries are empty, so the directory starts after two headers and their names: 30 + 5 + 30
  // + 6 = 71. Dropping the 22-byte EOCD leaves records of 51 and 52 bytes.
  std::vector<uint8_t> records(
      cd.begin() + static_cast<long>(start->entries()[0].local_header_offset + 30 + 5 + 30 + 6), cd.end() - 22);
  // Leaves 3 of the 6 name bytes of "second", while its fixed part stays whole. The cut thus tests
  // the name length and not the header length.
  records.resize(records.size() - 3);
  auto cut = parse_central_directory(records);
  ASSERT_TRUE(cut.has_value());
  ASSERT_EQ(cut->entries.size(), 1u);
  EXPECT_EQ(cut->entries[0].name, "first");
  // 45 bytes is one short of a record's fixed part, and gives an empty list rather than an error.
  EXPECT_TRUE(parse_central_directory(std::vector<uint8_t>(45, 0))->entries.empty());
}

TEST(ZipReaderDirectory, EmptyDirectoryAndDuplicateNames) {
  // Without entries the archive is just the EOCD, which must open normally.
  auto empty = store(build_zip({}));
  auto index = ZipFileIndex::open(empty->path);
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(index->entries().empty());
  // An absent name has its own error kind, so callers can tell it from a damaged archive.
  auto missing = index->read_entry_capped("AndroidManifest.xml", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ApkInspectError::Kind::MissingEntry);
  EXPECT_EQ(missing.error().text(), "required archive entry missing: AndroidManifest.xml");

  // The two payloads differ in content and in method, so a read shows which record was used: by
  // name the last one wins, while by position both stay reachable.
  auto dup = store(
      build_zip({{.name = "x", .data = bytes_of("old")}, {.name = "x", .data = bytes_of("new"), .deflate = true}}));
  auto dup_index = ZipSliceIndex::parse(dup->data);
  ASSERT_TRUE(dup_index.has_value());
  EXPECT_EQ(names_of(*dup_index), (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(got(*dup_index->read_entry_capped("x", 10)), bytes_of("new"));
  EXPECT_EQ(got(*dup_index->read_by_index_capped(0, 10)), bytes_of("old"));
  // With two entries, position 2 is the first one out of range.
  auto beyond = dup_index->read_by_index_capped(2, 10);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().text(), "invalid ZIP/APK archive: entry index out of bounds");
}

TEST(ZipReaderDirectory, InvalidUtf8NamesBecomeReplacementCharacters) {
  // The literals are split so that the b is not taken as another hex digit, and the length is
  // given explicitly. FF becomes one replacement character, and the cut-off sequence E2 82 also
  // becomes one, not two.
  auto o = store(build_zip({{.name = std::string("a\xff"
                                                 "b\xe2\x82",
                                                 5),
                             .data = {}}}));
  auto index = ZipSliceIndex::parse(o->data);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->entries()[0].name,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

// The file index refuses central directories above 64 MiB; the in-memory
// index has no such limit.
TEST(ZipReaderDirectory, FileIndexLimitsDirectoryToSixtyFourMiB) {
  // Tests the limit exactly and one byte above it.
  for (uint64_t extra : {uint64_t{0}, uint64_t{1}}) {
    size_t record_len = 46 + 1;
    // The record of "a" takes 47 bytes, so 67108817 bytes of padding bring the directory to
    // 67108864, which is 64 MiB. The zeros are no record, so one entry is listed in either case.
    size_t pad = 64 * MiB + extra - record_len;
    auto o = store(build_zip({{.name = "a", .data = bytes_of("x")}}, {.cd_suffix = std::vector<uint8_t>(pad, 0)}));
    auto file_index = ZipFileIndex::open(o->path);
    auto slice_index = ZipSliceIndex::parse(o->data);
    ASSERT_TRUE(slice_index.has_value());
    EXPECT_EQ(names_of(*slice_index), std::vector<std::string>{"a"});
    if (extra == 0) {
      ASSERT_TRUE(file_index.has_value()) << file_index.error().text();
      EXPECT_EQ(names_of(*file_index), std::vector<std::string>{"a"});
    } else {
      ASSERT_FALSE(file_index.has_value());
      EXPECT_EQ(file_index.error().text(), "invalid ZIP/APK archive: central directory exceeds 64 MiB limit");
    }
  }
}

TEST(ZipReaderZip64, RecordBeforeTheTailIsFoundOnlyByTheFileIndex) {
  // The record takes 56 + 200 bytes, the locator 20, the EOCD 22 and the comment 65535, so the
  // record starts 65833 bytes before the end. That is beyond the 65557 bytes an EOCD with the
  // longest comment can span.
  auto data = build_zip({{.name = "big", .data = bytes_of("payload"), .zip64_extra = true}},
                        {.comment = std::vector<uint8_t>(65535, ' '), .zip64_end = true, .zip64_extensible_len = 200});
  auto o = store(data);
  auto file_index = ZipFileIndex::open(o->path);
  ASSERT_TRUE(file_index.has_value()) << file_index.error().text();
  EXPECT_EQ(got(*file_index->read_entry_capped("big", 100)), bytes_of("payload"));
  auto slice_index = ZipSliceIndex::parse(o->data);
  ASSERT_FALSE(slice_index.has_value());
  // This is the error to expect when the EOCD's own 0xFFFFFFFF size and offset are taken
  // literally.
  EXPECT_EQ(slice_index.error().text(), "invalid ZIP/APK archive: central directory extends past end of archive");

  // Inside the tail, both find it.
  auto near =
      store(build_zip({{.name = "big", .data = bytes_of("payload"), .zip64_extra = true}}, {.zip64_end = true}));
  // Without comment and padding the record starts 56 + 20 + 22 = 98 bytes before the end.
  auto near_slice = ZipSliceIndex::parse(near->data);
  ASSERT_TRUE(near_slice.has_value()) << near_slice.error().text();
  EXPECT_EQ(got(*near_slice->read_entry_capped("big", 100)), bytes_of("payload"));
}

TEST(ZipReaderZip64, SaturatedSizesWithoutExtraFieldAreRefusedOnRead) {
  auto o = store(build_zip({{.name = "s", .data = bytes_of("abc"), .cd_uncompressed = 0xFFFFFFFF}}));
  auto index = ZipFileIndex::open(o->path);
  ASSERT_TRUE(index.has_value());
  // The entry has no ZIP64 field to supply another size, so the index keeps 4294967295 as it
  // stands. Opening succeeds, and it is the cap check on reading that refuses the entry.
  EXPECT_EQ(index->entries()[0].uncompressed_size, 0xFFFFFFFFu);
  auto read = index->read_entry_capped("s", 64 * MiB);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(),
            "invalid ZIP/APK archive: entry 's' uncompressed size (4294967295) exceeds safety cap (67108864)");
}

TEST(ZipReaderRead, CapsOnSizes) {
  auto content = random_bytes(1000, 9);
  // The two liars declare 10 bytes but hold 1000. They pass a check of the declared size, so their
  // limit has to be enforced on the bytes really produced.
  auto o = store(build_zip({
      {.name = "exact", .data = content, .deflate = true},
      {.name = "liar", .data = content, .deflate = true, .cd_uncompressed = 10},
      {.name = "stored", .data = content},
      {.name = "stored-liar", .data = content, .cd_uncompressed = 10},
  }));
  auto file_index = ZipFileIndex::open(o->path);
  auto slice_index = ZipSliceIndex::parse(o->data);
  ASSERT_TRUE(file_index.has_value() && slice_index.has_value());
  // The casts give both pointers the base type, which the braced list needs, and send both indexes
  // through the same checks.
  for (const ZipSource* z :
       {static_cast<const ZipSource*>(&*file_index), static_cast<const ZipSource*>(&*slice_index)}) {
    // The cap is inclusive: 1000 bytes pass under a cap of 1000 and fail under 999.
    EXPECT_EQ(got(*z->read_entry_capped("exact", 1000)), content);
    EXPECT_EQ(got(*z->read_entry_capped("stored", 1000)), content);
    EXPECT_EQ(z->read_entry_capped("exact", 999).error().text(),
              "invalid ZIP/APK archive: entry 'exact' uncompressed size (1000) exceeds safety cap (999)");
    // Inflation stops past the cap even when the directory declared less.
    EXPECT_EQ(z->read_entry_capped("liar", 999).error().text(),
              "invalid ZIP/APK archive: decompressed entry 'liar' exceeded safety cap (999)");
    // A wrong declared size is no error by itself; the full content comes back as long as it fits
    // the cap.
    EXPECT_EQ(got(*z->read_entry_capped("liar", 1000)), content);
    EXPECT_EQ(z->read_entry_capped("stored-liar", 999).error().text(),
              "invalid ZIP/APK archive: decompressed entry 'stored-liar' exceeded safety cap (999)");
  }
}

// The file index bounds the compressed payload by max(2 * cap, 16 MiB).
TEST(ZipReaderRead, FileIndexBoundsCompressedSize) {
  auto content = bytes_of("small");
  auto deflated = wevi_apk_test::raw_deflate(content);
  // With a cap of 1 MiB the bound is max(2 MiB, 16 MiB) = 16 MiB, so these sizes lie on the bound
  // and one byte above. The suffix of zeros makes up the difference after the real deflate stream.
  for (uint64_t compressed : {16 * MiB, 16 * MiB + 1}) {
    auto o = store(build_zip({{.name = "padded",
                               .data = content,
                               .deflate = true,
                               .payload_suffix = std::vector<uint8_t>(compressed - deflated.size(), 0)}}));
    auto file_index = ZipFileIndex::open(o->path);
    auto slice_index = ZipSliceIndex::parse(o->data);
    ASSERT_TRUE(file_index.has_value() && slice_index.has_value());
    // Has no such bound and reads both sizes. Inflation ends at the stream's final block, so the
    // zeros behind it do not alter the content.
    EXPECT_EQ(got(*slice_index->read_entry_capped("padded", MiB)), content);
    auto from_file = file_index->read_entry_capped("padded", MiB);
    if (compressed == 16 * MiB) {
      ASSERT_TRUE(from_file.has_value()) << from_file.error().text();
      EXPECT_EQ(got(*from_file), content);
    } else {
      ASSERT_FALSE(from_file.has_value());
      EXPECT_EQ(from_file.error().text(), "invalid ZIP/APK archive: entry 'padded' compressed size exceeds safety cap");
    }
  }
}

TEST(ZipReaderRead, MalformedEntries) {
  auto content = random_bytes(500, 4);
  auto deflated = wevi_apk_test::raw_deflate(content);
  // The local headers hold the real sizes, so "half" and "long" can fail just because the reader
  // goes by the directory's compressed size. "half" ends in mid-stream, and "long" claims 1 GiB
  // that the archive does not have. "garbage" is stored random data labelled as deflate.
  auto o = store(build_zip({
      {.name = "method", .data = content, .method_override = 12},
      {.name = "garbage", .data = content, .method_override = 8},
      {.name = "half", .data = content, .deflate = true, .cd_compressed = static_cast<uint32_t>(deflated.size() / 2)},
      {.name = "long", .data = content, .cd_compressed = 1u << 30},
  }));
  // An entry whose local header is elsewhere than the directory says.
  auto index = ZipSliceIndex::parse(o->data);
  // Opening succeeds with these entries present: the faults come up when an entry is read, not
  // while the directory is parsed.
  ASSERT_TRUE(index.has_value());
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"method", "invalid ZIP/APK archive: unsupported ZIP compression method 12 in 'method'"},
      {"half", "invalid ZIP/APK archive: deflate error in 'half': unexpected end of deflate stream"},
      {"long", "invalid ZIP/APK archive: compressed payload truncated"},
  };
  for (const auto& c : cases) {
    auto r = index->read_entry_capped(c.name, MiB);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Compared by prefix alone, since what follows depends on where the decoder gives up on the
  // random bytes.
  auto garbage = index->read_entry_capped("garbage", MiB);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().text().starts_with("invalid ZIP/APK archive: deflate error in 'garbage': "))
      << garbage.error().text();
}

TEST(ZipReaderRead, LocalHeaderChecks) {
  auto data = build_zip({{.name = "a", .data = bytes_of("abc")}, {.name = "b", .data = bytes_of("def")}});
  // Corrupt the second local header's signature.
  auto index = ZipSliceIndex::parse(data);
  ASSERT_TRUE(index.has_value());
  // Changes one byte, the P of the signature. The directory is untouched, so parsing works again
  // and "a" stays readable; the damage shows when "b" is read.
  data[index->entries()[1].local_header_offset] = 'X';
  auto broken = ZipSliceIndex::parse(data);
  EXPECT_EQ(got(*broken->read_entry_capped("a", 10)), bytes_of("abc"));
  EXPECT_EQ(broken->read_entry_capped("b", 10).error().text(),
            "invalid ZIP/APK archive: invalid local file header signature");

  auto far = build_zip({{.name = "a", .data = bytes_of("abc")}});
  auto far_index = ZipSliceIndex::parse(far);
  // Point the directory's local header offset past the end.
  size_t cd = far.size() - 22 - (46 + 1);
  // Bytes 42 to 45 of a record hold the local header offset, low byte first. It was 0, so these
  // two bytes make it 0xFFF0 = 65520, while the archive is 103 bytes long.
  far[cd + 42] = 0xF0;
  far[cd + 43] = 0xFF;
  auto moved = ZipSliceIndex::parse(far);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->read_entry_capped("a", 10).error().text(),
            "invalid ZIP/APK archive: local header offset out of bounds");
}

TEST(ZipReaderFile, OperatingSystemErrorsAreIo) {
  ScratchDir dir;
  // The expected text ends with the system's own wording for a missing file, so it depends on the
  // platform's message.
  auto missing = ZipFileIndex::open(dir / "absent.apk");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ApkInspectError::Kind::Io);
  EXPECT_EQ(missing.error().text(), "unable to read package file: No such file or directory");

  // The file index opens the file again for each read.
  auto path = dir / "gone.zip";
  wevi_apk_test::write_file(path, build_zip({{.name = "a", .data = bytes_of("abc")}}));
  auto index = ZipFileIndex::open(path);
  ASSERT_TRUE(index.has_value());
  // The index was built before the removal, so the lookup of "a" still succeeds and the error can
  // come just from opening the file for the read.
  std::filesystem::remove(path);
  auto read = index->read_entry_capped("a", 10);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), ApkInspectError::Kind::Io);
}

}  // namespace

namespace {

// Where a stored entry's payload lies in the file: the range holds the bytes
// a read gives; anything a read would refuse is refused the same way.
TEST(ZipReaderStoredRange, PayloadWhereItLies) {
  // The entries before "stored" give it a large offset, so a range counted from anything but the
  // start of the file would not match. "long-name-and-extra" declares 4 uncompressed but 8
  // compressed bytes because of its suffix.
  auto data = build_zip({
      {.name = "first", .data = random_bytes(5000, 1)},
      {.name = "stored", .data = random_bytes(70000, 2)},
      {.name = "packed", .data = random_bytes(3000, 3), .deflate = true},
      {.name = "long-name-and-extra", .data = bytes_of("tail"), .payload_suffix = bytes_of("junk")},
  });
  // Passes a copy, as data is compared with the ranges and damaged further down.
  auto archive = store(data);
  auto index = ZipFileIndex::open(archive->path);
  ASSERT_TRUE(index.has_value());
  for (const char* name : {"first", "stored", "long-name-and-extra"}) {
    // Ranges are asked for by position, so the name is resolved first; these names all exist in
    // the archive.
    size_t position = *index->position_of(name);
    auto range = index->stored_range(position, 1 * MiB);
    ASSERT_TRUE(range.has_value()) << name << ": " << range.error().text();
    // Cuts the range out of the original bytes, which equal the file, and so checks offset and
    // size without using the reader.
    std::vector<uint8_t> in_file(data.begin() + static_cast<ptrdiff_t>(range->offset),
                                 data.begin() + static_cast<ptrdiff_t>(range->offset + range->size));
    EXPECT_EQ(in_file, got(*index->read_by_index_capped(position, 1 * MiB))) << name;
  }

  // A compressed entry has no range that equals its content. The cap applies as it does to reads:
  // 69999 is one byte too few for 70000.
  struct Refusal {
    const char* name;
    uint64_t cap;
    const char* text;
  } refusals[] = {
      {"packed", 1 * MiB, "invalid ZIP/APK archive: entry 'packed' is compressed, not stored"},
      {"stored", 69999, "invalid ZIP/APK archive: entry 'stored' uncompressed size (70000) exceeds safety cap (69999)"},
  };
  for (const auto& r : refusals) {
    auto range = index->stored_range(*index->position_of(r.name), r.cap);
    ASSERT_FALSE(range.has_value()) << r.name;
    EXPECT_EQ(range.error().text(), r.text);
  }
  // Positions run from 0 to 3 here, so 9 is refused before any entry is looked at.
  EXPECT_EQ(index->stored_range(9, 10).error().text(), "invalid ZIP/APK archive: entry index out of bounds");

  // The first local header damaged after the index was opened.
  data[0] = 'X';
  wevi_apk_test::write_file(archive->path, data);
  EXPECT_EQ(index->stored_range(0, 1 * MiB).error().text(),
            "invalid ZIP/APK archive: invalid local file header signature");
}

}  // namespace
