// The file tools against our host as a child process (the host fixture on 127.0.0.1 with
// its own data directory and home, file reads and writes granted to agents), reached by
// bookmark through the command line's MCP host: files in its home and the refusals of its
// sandbox, random files up and down compared with sha256sum, a sparse 4 GiB file read as
// text with only its head crossing, and the local path policy of this side.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "cli_fake_hosts.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace wevi_test::mcp_cli;
using wevi_test::ChildHost;
using wevi_test::kFixturePin;
namespace fs = std::filesystem;

// The tests drive the file tools end to end and then look at the disk directly, on this side and
// in the child's home, so a reply is not taken at its word. The fixture starts the host, saves its
// bookmark and connects, so each test body begins with a live session. Paths in replies are
// relative to what the host shows as "/", and `in_home` turns them back into real ones. Transfers
// are compared by digest or content, and several tests also check that the scratch folder in this
// side's data directory is empty afterwards. The bare-name tests repeat the same steps under two
// filesystem scopes.
void write_random_file(const fs::path& p, std::uint64_t size, std::uint32_t seed) {
  // Seeded, so the same size and seed give the same bytes on each run and a failure can be
  // repeated.
  std::mt19937_64 rng(seed);
  std::ofstream out(p, std::ios::binary);
  for (std::uint64_t left = size; left > 0;) {
    const std::uint64_t word = rng();
    // The last word is cut to what is left: 262,145 bytes are 32,768 full words and one single
    // byte. Size 0 skips the loop and leaves an empty file.
    const auto n = std::min<std::uint64_t>(left, sizeof word);
    out.write(reinterpret_cast<const char*>(&word), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text fails
// instead of throwing.
std::string file_text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What this process has read and written through system calls so far (sockets included).
std::uint64_t io_bytes_so_far() {
  // Linux gives one "name: value" pair per line here; the name is read with its colon, which is
  // why the comparison below includes it.
  std::ifstream in("/proc/self/io");
  std::uint64_t total = 0;
  for (std::string key; in >> key;) {
    std::uint64_t v = 0;
    in >> v;
    // These two count the bytes passed to read and write calls, whether or not a disk was touched.
    // The child host is another process and is not included.
    if (key == "rchar:" || key == "wchar:") total += v;
  }
  // A running total, so only the difference between two calls means anything.
  return total;
}

class FsOnOurHost : public FrontFixture {
 protected:
  // The child gets file writes switched on and the given scope; a derived fixture passes another
  // scope to run the same set-up under it.
  explicit FsOnOurHost(const std::string& scope = "user_home")
      : child_{root_.path(), HOST_FIXTURE_PATH, {"", {{"mcp_allow_file_write", true}, {"filesystem_scope", scope}}}} {}
  void SetUp() override {
    // The start comes first because the bookmark needs the address the child listens on. A failed
    // ASSERT here keeps the test body from running.
    ASSERT_NE(child_.start(), 0) << child_.describe();
    save({child_.bookmark()});
    ASSERT_EQ(ok("wevi_connect", {{"host_id", child_.host_id}, {"mode", "background"}}).at("mode"), "background");
  }
  // The file behind a path the host showed ("/" is its home).
  fs::path in_home(const std::string& shown) const { return child_.home() / fs::path(shown).relative_path(); }
  // Counts the entries in the scratch folder. A folder that was never made sets the error code and
  // counts as zero, the same as an emptied one.
  std::size_t scratch_left() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(host_->data_dir() / "mcp_tmp", ec); !ec && it != fs::directory_iterator();
         ++it)
      ++n;
    return n;
  }

  // Declared before the child, which is built from this path; members are constructed in this
  // order and destroyed in reverse, so the directory outlives the child.
  wevi_test::TempDir root_;
  wevi_test::TempDir local_;
  ChildHost child_;
};

TEST_F(FsOnOurHost, FilesInItsHome) {
  json r = ok("wevi_fs_write_text", {{"path", "/notes/a.txt"}, {"content", "hello"}});
  // The path is copied from the reply itself, so this line checks the other members and that there
  // are no more; where the file landed is checked on disk.
  EXPECT_EQ(r, (json{{"bytes_written", 5}, {"dedup_hit", false}, {"ok", true}, {"path", r.at("path")}}));
  EXPECT_EQ(file_text_of(child_.home() / "notes" / "a.txt"), "hello") << r.dump();
  // A name without a folder goes wherever the host decides, so the file is looked up by the path
  // in the reply.
  r = ok("wevi_fs_write_text", {{"path", "bare.txt"}, {"content", "in the default folder"}});
  EXPECT_EQ(file_text_of(in_home(r.at("path"))), "in the default folder") << r.dump();

  r = ok("wevi_fs_stat", {{"path", "/notes/a.txt"}});
  EXPECT_EQ(r.at("exists"), true);
  EXPECT_EQ(r.at("path"), "/notes/a.txt");
  EXPECT_EQ(r.at("entry").at("name"), "a.txt");
  EXPECT_EQ(r.at("entry").at("is_dir"), false);
  EXPECT_EQ(r.at("entry").at("size_bytes"), 5);
  // A missing file is an answer, not an error: `exists` is false and the entry is null.
  EXPECT_EQ(ok("wevi_fs_stat", {{"path", "/notes/none.txt"}}),
            (json{{"entry", nullptr}, {"exists", false}, {"ok", true}, {"path", "/notes/none.txt"}}));

  const json listing = ok("wevi_fs_list", {{"path", "/notes"}}).at("listing");
  ASSERT_EQ(listing.at("entries").size(), 1u) << listing.dump();
  EXPECT_EQ(listing.at("entries").at(0).at("name"), "a.txt");
  EXPECT_EQ(listing.at("target_id"), "display-0");
  EXPECT_EQ(ok("wevi_fs_list", json::object()).at("listing").at("current_path"), "/") << "no path, the home";
  EXPECT_EQ(error_of("wevi_fs_list", {{"path", 5}}),
            schema_refusal("path", "argument 'path' must be a string, not an integer"));

  // Neither folder existed, so the parent is made as well.
  EXPECT_EQ(ok("wevi_fs_mkdir", {{"path", "/made/deep"}}), (json{{"ok", true}, {"path", "/made/deep"}}));
  EXPECT_TRUE(fs::is_directory(child_.home() / "made" / "deep"));
  // The folder still holds "deep", so a delete takes the contents with it.
  EXPECT_EQ(ok("wevi_fs_delete", {{"path", "/made"}}), (json{{"deleted", true}, {"ok", true}, {"path", "/made"}}));
  EXPECT_FALSE(fs::exists(child_.home() / "made"));
  const json gone = error_of("wevi_fs_delete", {{"path", "/made"}});
  EXPECT_EQ(gone.at("dirty"), true) << gone.dump();

  // Texts: limits, the binary window, replaced UTF-8.
  EXPECT_EQ(
      ok("wevi_fs_read_text", {{"path", "/notes/a.txt"}}),
      (json{{"content", "hello"}, {"ok", true}, {"path", "/notes/a.txt"}, {"total_bytes", 5}, {"truncated", false}}));
  // Two different letters show which part was read: the first 64 bytes are 36 x and 28 y, while
  // the last 64 would be y only.
  const std::string hundred = std::string(36, 'x') + std::string(64, 'y');
  wevi_test::write_file(child_.home() / "hundred.txt", hundred);
  r = ok("wevi_fs_read_text", {{"path", "/hundred.txt"}, {"max_bytes", 64}});
  EXPECT_EQ(r, (json{{"content", hundred.substr(0, 64)},
                     {"ok", true},
                     {"path", "/hundred.txt"},
                     {"total_bytes", 100},
                     {"truncated", true}}));
  // A limit equal to the size is not a truncation.
  EXPECT_EQ(ok("wevi_fs_read_text", {{"path", "/hundred.txt"}, {"max_bytes", 100}}).at("truncated"), false);
  // The range is 64 to 2,097,152 and values outside it are refused, not clamped; a number in a
  // string is not converted.
  for (const auto& [limit, message] : std::vector<std::pair<json, std::string>>{
           {0, "argument 'max_bytes' must be at least 64, got 0"},
           {-3, "argument 'max_bytes' must be at least 64, got -3"},
           {2'097'153, "argument 'max_bytes' must be at most 2097152, got 2097153"},
           {"64", "argument 'max_bytes' must be an integer, not a string"},
       }) {
    EXPECT_EQ(error_of("wevi_fs_read_text", {{"path", "/hundred.txt"}, {"max_bytes", limit}}),
              schema_refusal("max_bytes", message));
  }
  // The byte ff is never valid in UTF-8. The literal is split because "\xffb" would take the b as
  // a further hex digit.
  wevi_test::write_file(child_.home() / "bad.txt",
                        "a\xff"
                        "b");
  // The bad byte becomes U+FFFD, three bytes in UTF-8, and the letters around it stay.
  EXPECT_EQ(ok("wevi_fs_read_text", {{"path", "/bad.txt"}}).at("content"),
            "a\xEF\xBF\xBD"
            "b");
  // The zero byte sits at offset 8191, the last of the 8,192 bytes examined, so the file counts as
  // binary.
  wevi_test::write_file(child_.home() / "nul-8191.txt", std::string(8'191, 'a') + '\0');
  EXPECT_EQ(error_of("wevi_fs_read_text", {{"path", "/nul-8191.txt"}}).at("code"), "BINARY_FILE_REJECTED");
  // One place further, at offset 8192, the zero byte is outside the window: the file is read as
  // text and all 8,193 bytes come back.
  wevi_test::write_file(child_.home() / "nul-8192.txt", std::string(8'192, 'a') + '\0');
  EXPECT_EQ(ok("wevi_fs_read_text", {{"path", "/nul-8192.txt"}}).at("content").get<std::string>().size(), 8'193u);

  // The content cap: 256 KiB exactly goes, one byte more fails before anything is written.
  r = ok("wevi_fs_write_text", {{"path", "/cap.txt"}, {"content", std::string(262'144, 'c')}});
  EXPECT_EQ(r.at("bytes_written"), 262'144);
  EXPECT_EQ(fs::file_size(child_.home() / "cap.txt"), 262'144u);
  EXPECT_EQ(
      error_of("wevi_fs_write_text", {{"path", "/over.txt"}, {"content", std::string(262'145, 'c')}}),
      refusal("MESSAGE_TOO_LARGE", "wevi_fs_write_text is capped at 256 KiB; use wevi_fs_upload for larger files"));
  EXPECT_FALSE(fs::exists(child_.home() / "over.txt"));
  EXPECT_EQ(error_of("wevi_fs_write_text", {{"path", "."}}),
            schema_refusal("content", "missing required argument 'content'"))
      << "before the path is split";
  // With the content present the path itself is judged, and "." names no file.
  EXPECT_EQ(error_of("wevi_fs_write_text", {{"path", "."}, {"content", "x"}}).at("code"), "INVALID_ARGUMENT");
  EXPECT_EQ(scratch_left(), 0u) << "every scratch folder went";

  // The sandbox's refusals pass through: a link out of the home, a place outside it.
  fs::create_directories(root_.path() / "outside");
  wevi_test::write_file(root_.path() / "outside" / "secret.txt", "not for agents");
  fs::create_directory_symlink(root_.path() / "outside", child_.home() / "link");
  // Three cases go through the symbolic link and one names a place outside the home. The link lies
  // inside the home, so a check of the path's text alone would let it pass.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"wevi_fs_read_text", {{"path", "/link/secret.txt"}}},
           {"wevi_fs_write_text", {{"path", "/link/planted.txt"}, {"content", "x"}}},
           {"wevi_fs_list", {{"path", "@temp"}}},
           {"wevi_fs_mkdir", {{"path", "/link/dir"}}},
       }) {
    SCOPED_TRACE(tool);
    const json e = error_of(tool, args);
    EXPECT_EQ(e.at("code"), "FILESYSTEM_SCOPE_DENIED") << e.dump();
    // The message keeps the code as its prefix, besides the separate `code` member.
    EXPECT_TRUE(e.at("message").get<std::string>().starts_with("FILESYSTEM_SCOPE_DENIED: ")) << e.dump();
  }
  // The refusal must come before any effect, so the folder behind the link is looked at directly.
  EXPECT_FALSE(fs::exists(root_.path() / "outside" / "planted.txt"));
  EXPECT_FALSE(fs::exists(root_.path() / "outside" / "dir"));
  EXPECT_EQ(scratch_left(), 0u);
}

TEST_F(FsOnOurHost, RandomFilesUpAndDown) {
  // Empty, a single byte, one byte over the 256 KiB cap of the text tool, and 3 MiB plus 7 bytes,
  // which is no round multiple.
  const std::uint64_t sizes[] = {0, 1, 262'145, (3u << 20) + 7};
  // Made beforehand, so that "/in" without a slash names an existing folder and the file goes into
  // it under its local name.
  fs::create_directories(child_.home() / "in");
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::string name = "src-" + std::to_string(i) + ".bin";
    const fs::path src = local_.path() / name;
    // The seed changes with the index, so no two sources are built from the same random sequence.
    write_random_file(src, sizes[i], static_cast<std::uint32_t>(i + 1));
    const std::string digest = wevi_test::sha256sum_hex(src.string());
    // Guards the comparisons below: if the digest could not be computed, two empty strings would
    // compare equal.
    ASSERT_EQ(digest.size(), 64u);

    // Each way of naming the destination, with where the file must land.
    struct Case {
      // Blanks around a destination are trimmed. An all-blank `zivara_path` gives way to
      // `zivara_dir`, yet it still counts as present, so in the last case `path` is ignored.
      json dest;
      fs::path lands;
    } cases[] = {
        {{{"zivara_path", " /in/ "}}, child_.home() / "in" / name},
        {{{"zivara_path", "/in"}}, child_.home() / "in" / name},
        {{{"zivara_path", "/in/renamed.bin"}}, child_.home() / "in" / "renamed.bin"},
        {{{"path", "/fresh/alias.bin"}}, child_.home() / "fresh" / "alias.bin"},
        {{{"zivara_path", "  "}, {"zivara_dir", " /dir2 "}}, child_.home() / "dir2" / name},
        {{{"zivara_path", " "}, {"path", "/ignored.bin"}, {"zivara_dir", "/dir3"}}, child_.home() / "dir3" / name},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.dest.dump());
      json args = c.dest;
      args["local_path"] = src.string();
      const json up = ok("wevi_fs_upload", args);
      EXPECT_EQ(up.at("ok"), true);
      // The reply's path is mapped back to the real file, so a wrong name in the reply fails even
      // if the bytes landed correctly.
      EXPECT_EQ(in_home(up.at("zivara_path")), c.lands) << up.dump();
      ASSERT_TRUE(fs::exists(c.lands)) << up.dump();
      EXPECT_EQ(wevi_test::sha256sum_hex(c.lands.string()), digest);
    }
    // The host's default folder under the local name, for "." and for no destination.
    const json dot = ok("wevi_fs_upload", {{"local_path", src.string()}, {"zivara_path", "."}});
    EXPECT_EQ(wevi_test::sha256sum_hex(in_home(dot.at("zivara_path")).string()), digest) << dot.dump();
    // The default folder is the host's choice, so only the file name is fixed here.
    EXPECT_EQ(fs::path(dot.at("zivara_path").get<std::string>()).filename(), name);
    const json plain = ok("wevi_fs_upload", {{"local_path", src.string()}});
    // Leaving out the destination means the same as ".", so the second upload meets the file the
    // first one left.
    EXPECT_EQ(plain.at("zivara_path"), dot.at("zivara_path"));
    EXPECT_EQ(plain.at("dedup_hit"), true) << "the same content again";

    // Down again, by each way of naming the local side.
    const std::string remote = "/in/" + name;
    const fs::path out = local_.path() / ("out-" + std::to_string(i));
    // Only this folder exists beforehand, which is what makes a `local_path` without a trailing
    // slash a folder. For "slash" the trailing slash alone decides, and the folder is created.
    fs::create_directories(out / "existing");
    struct Down {
      json local;
      fs::path lands;
    } downs[] = {
        {{{"local_path", (out / "exact.bin").string()}}, out / "exact.bin"},
        {{{"local_path", (out / "slash").string() + "/"}}, out / "slash" / name},
        {{{"local_path", (out / "existing").string()}}, out / "existing" / name},
        {{{"local_dir", (out / "dir").string()}}, out / "dir" / name},
        {{{"local_dir", (out / "not-this").string()}, {"local_path", (out / "wins.bin").string()}}, out / "wins.bin"},
    };
    for (const auto& d : downs) {
      SCOPED_TRACE(d.local.dump());
      json args = d.local;
      args["zivara_path"] = remote;
      const json got = ok("wevi_fs_download", args);
      // The whole reply is compared: `local_path` is the final file, not the folder that was asked
      // for, and `bytes` is 0 for the empty file.
      EXPECT_EQ(got, (json{{"bytes", sizes[i]}, {"local_path", d.lands.string()}, {"ok", true}}));
      EXPECT_EQ(wevi_test::sha256sum_hex(d.lands.string()), digest);
    }
    // An exact `local_path` wins over `local_dir`, and the losing folder is not even created.
    EXPECT_FALSE(fs::exists(out / "not-this"));
  }

  // What the download needs before anything is sent.
  EXPECT_EQ(error_of("wevi_fs_download", {{"zivara_path", "  "}, {"local_dir", local_.path().string()}}),
            refusal("INVALID_ARGUMENT", "wevi_fs_download requires 'zivara_path' (or 'path')"));
  EXPECT_EQ(error_of("wevi_fs_download", {{"zivara_path", " "}, {"path", "/in/src-0.bin"}}),
            refusal("INVALID_ARGUMENT", "wevi_fs_download requires 'zivara_path' (or 'path')"))
      << "'path' only when 'zivara_path' is absent";
  // A wrong type is refused although `path` holds a usable value; the alias does not stand in for
  // a bad argument.
  for (const char* tool : {"wevi_fs_download", "wevi_fs_upload"}) {
    EXPECT_EQ(error_of(tool, {{"zivara_path", 5}, {"path", "/in/src-0.bin"}, {"local_path", local_.path().string()}}),
              schema_refusal("zivara_path", "argument 'zivara_path' must be a string, not an integer"))
        << tool;
  }
  // A blank folder counts as none given.
  EXPECT_EQ(error_of("wevi_fs_download", {{"path", "/in/src-0.bin"}, {"local_dir", " "}}),
            refusal("INVALID_ARGUMENT", "wevi_fs_download requires either 'local_dir' or 'local_path'"));
  // The arguments are valid here and only the remote file is missing; the error is then marked
  // dirty.
  const json missing = error_of("wevi_fs_download", {{"path", "/in/none.bin"}, {"local_dir", local_.path().string()}});
  EXPECT_EQ(missing.at("dirty"), true) << missing.dump();
  // The local file is looked for on this side, and the message names its full path.
  EXPECT_EQ(error_of("wevi_fs_upload", {{"local_path", (local_.path() / "none.bin").string()}}),
            refusal("FILE_NOT_FOUND", "local file does not exist: " + (local_.path() / "none.bin").string()));
}

// A file named without a folder, written or uploaded, is found by that name by every other
// file tool, in either scope: the home folder, or the shared folder of the sandbox.
class BareNamesOnOurHost : public FsOnOurHost, public testing::WithParamInterface<const char*> {
 protected:
  // googletest sets the parameter before it constructs the fixture, so it can be read here, in
  // time for the child's settings.
  BareNamesOnOurHost() : FsOnOurHost(GetParam()) {}
};

TEST_P(BareNamesOnOurHost, EveryFileToolFindsTheNameItWasWrittenBy) {
  const fs::path src = local_.path() / "local-name.txt";
  // The local name differs from the names given on the host, so a file found there proves that the
  // given name was used.
  wevi_test::write_file(src, "uploaded");
  // How a file comes to the host, by the name given, with its content.
  struct Written {
    // The plain name expected in the scope's root; the arguments may write it with "./" or with
    // blanks around it.
    std::string name;
    std::string tool;
    json args;
    std::string content;
  } written[] = {
      {"hello.txt", "wevi_fs_write_text", {{"path", "hello.txt"}, {"content", "hi"}}, "hi"},
      {"dot.txt", "wevi_fs_write_text", {{"path", "./dot.txt"}, {"content", "dot"}}, "dot"},
      {"up.txt", "wevi_fs_upload", {{"local_path", src.string()}, {"zivara_path", "up.txt"}}, "uploaded"},
      {"alias.txt", "wevi_fs_upload", {{"local_path", src.string()}, {"path", " alias.txt "}}, "uploaded"},
  };
  // Each file is deleted at the end of its round, so no round depends on what another left behind.
  for (const auto& w : written) {
    SCOPED_TRACE(w.tool + " " + w.args.dump());
    const json put = ok(w.tool, w.args);
    // The text tool reports `path`, the upload `zivara_path`.
    const std::string shown = put.contains("path") ? put.at("path") : put.at("zivara_path");
    // Whatever form was given, the shown path is the plain one: "./dot.txt" becomes "/dot.txt" and
    // " alias.txt " becomes "/alias.txt".
    EXPECT_EQ(shown, "/" + w.name) << "in the scope's root";

    EXPECT_EQ(ok("wevi_fs_read_text", {{"path", w.name}}).at("content"), w.content);
    const json stat = ok("wevi_fs_stat", {{"path", w.name}});
    EXPECT_EQ(stat.at("exists"), true) << stat.dump();
    EXPECT_EQ(stat.at("entry").at("path"), shown) << stat.dump();
    const fs::path out = local_.path() / ("down-" + w.name);
    ok("wevi_fs_download", {{"path", w.name}, {"local_path", out.string()}});
    EXPECT_EQ(file_text_of(out), w.content);
    // Leaving out the path and giving "." must both list the folder where bare names land.
    for (const json& list_args : {json::object(), json{{"path", "."}}}) {
      const json entries = ok("wevi_fs_list", list_args).at("listing").at("entries");
      EXPECT_TRUE(std::ranges::any_of(entries, [&](const json& e) { return e.at("path") == shown; }))
          << list_args.dump() << " " << entries.dump();
    }
    EXPECT_EQ(ok("wevi_fs_delete", {{"path", w.name}}).at("deleted"), true);
    EXPECT_EQ(ok("wevi_fs_stat", {{"path", w.name}}).at("exists"), false);
  }
}

// Runs the test once per scope, each time with a child host of its own.
INSTANTIATE_TEST_SUITE_P(Scopes, BareNamesOnOurHost, testing::Values("user_home", "sandbox_shared"));

TEST_F(FsOnOurHost, SparseFourGibibyteFileReadAsText) {
  const fs::path big = child_.home() / "big.log";
  std::string head;
  // At least 20,000 bytes of text cover the 8,192 bytes tested for zero. The hole behind them
  // reads as zeros, so a shorter head would get the file refused as binary.
  for (int line = 0; head.size() < 20'000; ++line) head += "line " + std::to_string(line) + " of a long log\n";
  wevi_test::write_file(big, head);
  fs::resize_file(big, 4ull << 30);  // a hole: nothing on disk beyond the head

  // Taken after the head is written, so only the work of the tool call is measured.
  const std::uint64_t before = io_bytes_so_far();
  json r = ok("wevi_fs_read_text", {{"path", "/big.log"}});
  ASSERT_TRUE(r.contains("total_bytes")) << child_.describe();
  EXPECT_EQ(r.at("total_bytes"), 4ull << 30);
  EXPECT_EQ(r.at("truncated"), true);
  const std::string content = r.at("content");
  // The default limit, 256 KiB. It is larger than the head, so the rest of the content is zeros
  // from the hole.
  ASSERT_EQ(content.size(), 262'144u);
  EXPECT_EQ(content.substr(0, head.size()), head);
  // 256 KiB of content (base64 on the wire, the scratch file, the answer): far from the
  // 4 GiB a whole download would move.
  EXPECT_LT(io_bytes_so_far() - before, 16ull << 20);
  // The largest limit, on a smaller hole: its bytes come as they are (only the first
  // 8 KiB are tested for a byte 0).
  const fs::path mid = child_.home() / "mid.log";
  wevi_test::write_file(mid, head);
  fs::resize_file(mid, 16ull << 20);
  // The highest limit the tool accepts; the file is eight times as large, so the answer is still
  // truncated.
  r = ok("wevi_fs_read_text", {{"path", "/mid.log"}, {"max_bytes", 2'097'152}});
  EXPECT_EQ(r.at("content").get<std::string>().size(), 2'097'152u);
  EXPECT_EQ(r.at("total_bytes"), 16ull << 20);
  EXPECT_EQ(r.at("truncated"), true);
  EXPECT_EQ(scratch_left(), 0u);
}

TEST_F(FsOnOurHost, LocalPathPolicyRefusesBeforeAnythingIsSent) {
  // Stands in for the user's home on this side, so "~" never reaches the real one.
  wevi_test::TempDir home;
  fs::create_directories(home.path() / ".ssh");
  wevi_test::write_file(home.path() / ".ssh" / "id_ed25519", "key");
  // The files to be uploaded really exist, so a refusal cannot come from a missing file. The
  // remote file exists for the same reason.
  wevi_test::write_file(home.path() / ".bashrc", "rc");
  wevi_test::write_file(host_->data_dir() / "vault.txt", "ours");
  wevi_test::write_file(child_.home() / "remote.txt", "remote");
  wevi_test::ScopedEnv env;
  // Set after the fixture has started the child, so the running child keeps the home it was given.
  env.set("HOME", home.path().string());
  const std::string credentials =
      "access to local SSH/GPG/AWS credentials or OS autostart directories is forbidden via MCP file transfer";
  const std::string data_dir =
      "access to Wevi Zivara local vault/configuration data directory is forbidden via MCP file transfer";
  // The path with a zero byte is built with its length, 8, because a plain literal would end at
  // the zero and lose the rest. The ".." case leads to a harmless place and is refused for its
  // form alone.
  struct Case {
    std::string tool;
    json args;
    json error;
  } cases[] = {
      {"wevi_fs_upload", {{"local_path", "~/.ssh/id_ed25519"}}, refusal("FILESYSTEM_SCOPE_DENIED", credentials)},
      {"wevi_fs_upload", {{"local_path", "~/.bashrc"}}, refusal("FILESYSTEM_SCOPE_DENIED", credentials)},
      {"wevi_fs_upload",
       {{"local_path", (host_->data_dir() / "vault.txt").string()}},
       refusal("FILESYSTEM_SCOPE_DENIED", data_dir)},
      {"wevi_fs_upload",
       {{"local_path", std::string("/tmp/a\0b", 8)}},
       refusal("INVALID_ARGUMENT", "local path must be a non-empty string without NUL bytes")},
      {"wevi_fs_download",
       {{"path", "/remote.txt"}, {"local_path", "~/.ssh/authorized_keys"}},
       refusal("FILESYSTEM_SCOPE_DENIED", credentials)},
      {"wevi_fs_download",
       {{"path", "/remote.txt"}, {"local_dir", "~/.config/autostart"}},
       refusal("FILESYSTEM_SCOPE_DENIED", credentials)},
      {"wevi_fs_download",
       {{"path", "/remote.txt"}, {"local_path", (local_.path() / ".." / "x.txt").string()}},
       refusal("PATH_TRAVERSAL_FORBIDDEN", "local path must not contain '..'")},
      {"wevi_fs_download",
       {{"path", "/remote.txt"}, {"local_dir", host_->data_dir().string()}},
       refusal("FILESYSTEM_SCOPE_DENIED", data_dir)},
      {"wevi_fs_download",
       {{"path", "/remote.txt"}, {"local_dir", "/etc"}},
       refusal("FILESYSTEM_SCOPE_DENIED", credentials)},
  };
  // The whole error is compared, so a refusal for another reason, such as a missing file, fails
  // the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    EXPECT_EQ(error_of(c.tool, c.args), c.error);
  }
  // A refused download must leave neither a file nor the folders on the way to it: ".config" did
  // not exist and must not appear.
  EXPECT_FALSE(fs::exists(home.path() / ".ssh" / "authorized_keys"));
  EXPECT_FALSE(fs::exists(home.path() / ".config"));
  EXPECT_FALSE(fs::exists("/etc/remote.txt"));
  // For the uploads the other side is checked: none of the protected files turned up in the host's
  // home.
  EXPECT_FALSE(fs::exists(child_.home() / "id_ed25519"));
  EXPECT_FALSE(fs::exists(child_.home() / "vault.txt"));
  // "~" expands to this side's home, which is allowed.
  const json got = ok("wevi_fs_download", {{"path", "/remote.txt"}, {"local_dir", "~/Downloads"}});
  // "Downloads" did not exist in the temporary home, so the download also creates its folder.
  EXPECT_EQ(file_text_of(home.path() / "Downloads" / "remote.txt"), "remote") << got.dump();
}

}  // namespace
