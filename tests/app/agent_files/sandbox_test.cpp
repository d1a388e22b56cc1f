// Path expansion, the three scopes and the file operations on temporary trees
// with links into /etc, into the data directory, dangling and as ancestor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "app/agent_files/file_ops.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"

namespace ah = wevi_zivara_app_lib::agent_host;
using wevi_test::read_file;
using wevi_test::write_file;
namespace fs = std::filesystem;

namespace {

// Gives a test its own home, data directory, staging folder and temp folder below one temporary
// directory. The tests put files and links into it, then call the sandbox through box() and look
// at the disk or the error text. The paths are built from each other (home from tmp, data from
// home, staging from data), so the order of the fields matters: members are initialised in the
// order they are declared.
struct Tree {
  wevi_test::TempDir tmp;
  fs::path home = tmp.path() / "home" / "alice";
  fs::path data = home / ".config" / "wevi-remote";
  fs::path staging = data / "staging";
  fs::path temp = tmp.path() / "t";
  ah::HostEnv env;
  Tree() {
    // create_directories makes missing parents too, so staging also brings .config and the data
    // directory into being. The write of host_security.json below needs that folder.
    for (const auto& d : {home / "Projects", home / "Downloads", home / "Desktop", home / "Documents", staging, temp})
      fs::create_directories(d);
    ::chmod(tmp.path().c_str(), 0755);
    // Tests that attack the data directory compare this file with "{}" or look for it afterwards,
    // so its presence and content are the sign that nothing got in.
    write_file(data / "host_security.json", "{}");
    // HOME and TMPDIR are set in the HostEnv only, not in the process, so the expected paths come
    // from this tree and not from the account that runs the tests.
    env.set("HOME", home.native());
    env.set("TMPDIR", temp.native());
  }
  // Builds a new sandbox with the env as it is at the call, so changes to env belong before it.
  // The scope is copied into a string because the caller may pass a view.
  ah::FileSandbox box(std::string_view scope) {
    return ah::FileSandbox{std::string(scope), "linux", data, staging, env};
  }
  // rel must be relative: joining an absolute path with the / operator would replace the home
  // instead of extending it.
  std::string h(std::string_view rel) const { return (home / rel).native(); }
};

// Gives the error text, or an empty string when the path resolved. A path that was wrongly
// accepted therefore fails a comparison with a refusal text instead of reading a missing error.
std::string err_of(const std::expected<ah::ResolvedHostPath, std::string>& r) { return r ? "" : r.error(); }

}  // namespace

// The home is displayed as "/", and paths outside it keep their host form. "/Projects/app" lands
// in the home while "/etc/hosts" stays a system path, yet "etc/hosts" without the slash is again a
// folder of the home. A variable is expanded only in the accepted spellings: "$tmpdir/a" and
// "${env:TEMP}/a" reach the temp folder, but "${TMP}x" and "%TMPDIR%" come back as plain names
// under the home.
TEST(PathExpansion, ResolvesTheControllerForms) {
  Tree t;
  // "/unused" occurs in none of the expected values, so a result built from this argument would
  // fail the comparison.
  const auto env = ah::build_live_host_path_env(t.env, "linux", "/unused");
  const std::string H = t.home.native();
  // parent is empty only for the home itself, which has nothing above it to show. A direct child
  // such as "~bob" has the parent "/".
  struct Case {
    std::string path, host, display;
    std::optional<std::string> parent;
  } cases[] = {
      {"", H, "/", std::nullopt},
      {"/", H, "/", std::nullopt},
      {"~", H, "/", std::nullopt},
      {"Documents/a.txt", H + "/Documents/a.txt", "/Documents/a.txt", "/Documents"},
      {H + "/Documents", H + "/Documents", "/Documents", "/"},
      {"/home/bob/x", "/home/bob/x", "/home/bob/x", "/home/bob"},
      {"/etc/hosts", "/etc/hosts", "/etc/hosts", "/etc"},
      {"/Projects/app", H + "/Projects/app", "/Projects/app", "/Projects"},
      {"@Downloads/in/a.zip", H + "/Downloads/in/a.zip", "/Downloads/in/a.zip", "/Downloads/in"},
      {"$TMPDIR", t.temp.native(), t.temp.native(), fs::path(t.temp).parent_path().native()},
      {"%USERPROFILE%\\Desktop\\plan.txt", H + "/Desktop/plan.txt", "/Desktop/plan.txt", "/Desktop"},
      {"~/Desktop/plan.txt", H + "/Desktop/plan.txt", "/Desktop/plan.txt", "/Desktop"},
      {"a/./b", H + "/a/b", "/a/b", "/a"},
      {"a\\b", H + "/a/b", "/a/b", "/a"},
      {"//?/tmp/x", H + "/tmp/x", "/tmp/x", "/tmp"},
      {"\\\\?\\/tmp/x", "/tmp/x", "/tmp/x", "/tmp"},
      {"\\\\server\\share", H + "/server/share", "/server/share", "/server"},
      {"~bob", H + "/~bob", "/~bob", "/"},
      {"~/desktop", H + "/desktop", "/desktop", "/"},
      {"${TMP}x", H + "/${TMP}x", "/${TMP}x", "/"},
      {"%TMPDIR%", H + "/%TMPDIR%", "/%TMPDIR%", "/"},
      {"${env:TEMP}/a", t.temp.native() + "/a", t.temp.native() + "/a", t.temp.native()},
      {"$tmpdir/a", t.temp.native() + "/a", t.temp.native() + "/a", t.temp.native()},
      {"etc/hosts", H + "/etc/hosts", "/etc/hosts", "/etc"},
  };
  for (const auto& c : cases) {
    auto r = ah::resolve_host_file_path_with_env(env, "/unused", c.path);
    // This has to be an ASSERT: the lines after it dereference r, which is undefined when it holds
    // an error.
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(r->host_path, c.host) << c.path;
    EXPECT_EQ(r->display_path, c.display) << c.path;
    EXPECT_EQ(r->parent_display_path, c.parent) << c.path;
  }
}

// ".." is refused even where the result would stay inside the home, as in "a/../b". A colon is
// refused in a drive letter and also in "$Env:TMP/a", although the braced "${env:TEMP}/a" is
// accepted by the table above.
TEST(PathExpansion, RefusesTraversalColonsAndNul) {
  Tree t;
  const auto env = ah::build_live_host_path_env(t.env, "linux", "/unused");
  const std::string colon = "INVALID_PATH: ':' in path segment (NTFS ADS / drive escape) is forbidden";
  // The NUL case passes its length, 3, because a string built from the bare literal would end at
  // the NUL and test only "a".
  const std::pair<std::string, std::string> cases[] = {
      {"a/../b", "PATH_TRAVERSAL_FORBIDDEN: path traversal ('..') is forbidden"},
      {"C:\\Users", colon},
      {"/C:/x", colon},
      {"\\\\?\\C:\\x", colon},
      {"$Env:TMP/a", colon},
      {std::string("a\0b", 3), "INVALID_PATH: NUL byte in path is forbidden"},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(err_of(ah::resolve_host_file_path_with_env(env, "/", path)), text);
}

// Covers where the user folders come from: the environment, the user-dirs.dirs file, and the plain
// folder names below the home when neither gives a value.
TEST(PathExpansion, ReadsTheUserFoldersFile) {
  Tree t;
  fs::create_directories(t.home / ".config");
  // The download entry must be found past four obstacles: a comment, a longer key that begins with
  // the same name, an empty value, and a line with leading blanks and a carriage return.
  // "$HOME/Dl" then becomes the Dl folder of this home.
  write_file(t.home / ".config/user-dirs.dirs",
             "# c\nXDG_DOWNLOAD_DIR_OLD=/x\nXDG_DOWNLOAD_DIR=\"\"\n   XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\r\n");
  // Surrounding blanks are trimmed from the variable, and the folder need not exist to be
  // reported.
  t.env.set("XDG_DESKTOP_DIR", "  /data/desk  ");
  // A value of blanks counts as not set, so documents falls back to the Documents folder in the
  // home.
  t.env.set("XDG_DOCUMENTS_DIR", "   ");
  const auto k = ah::detect_known_user_paths(t.env);
  EXPECT_EQ(k.downloads, t.h("Dl"));
  EXPECT_EQ(k.desktop, "/data/desk");
  EXPECT_EQ(k.documents, t.h("Documents"));
  // "/" is not taken as a home. With TMPDIR removed as well, the last resort is "/tmp". These
  // changes come last because the checks above depend on the tree's own HOME.
  t.env.set("HOME", "/");
  t.env.set("TMPDIR", std::nullopt);
  EXPECT_EQ(ah::detect_known_user_paths(t.env).home, "/tmp");
}

// Keys are lower-cased, use forward slashes and have "." and ".." folded away, unlike the
// resolver, which refuses "..". Depth counts the names below the root or drive: "C:\Users\Bob" has
// 2, and a bare "/X:" becomes "x:" with 0.
TEST(PathKeys, FoldPathsAsTheTableSays) {
  const std::tuple<std::string, std::string, std::size_t> cases[] = {
      {"C:\\Users\\Bob", "c:/users/bob", 2},
      {"/a/./b/../c", "/a/c", 2},
      {"a//b/", "a/b", 2},
      {"/", "/", 0},
      {"/X:", "x:", 0},
  };
  for (const auto& [in, key, depth] : cases) {
    const auto k = ah::normalize_host_path_key_and_depth(in, false);
    EXPECT_EQ(k.key, key) << in;
    EXPECT_EQ(k.depth, depth) << in;
  }
}

// Checks both ways out of the home: by name (absolute paths, virtual prefixes, variables) and
// through links that sit inside it. The links must be on disk before the paths are resolved.
TEST(Scopes, UserHomeKeepsToTheUsersFolders) {
  Tree t;
  fs::create_symlink("/etc", t.home / "etclink");
  fs::create_symlink(t.data, t.home / "datalink");
  fs::create_symlink(t.home / "missing", t.home / "dangling");
  const auto box = t.box("user_home");
  const std::string escape = "FILESYSTEM_SCOPE_DENIED: canonical ancestor escapes allowed filesystem_scope";
  // These are beginnings of messages, not whole ones, since the text for the dangling link goes on
  // with the system's own reason.
  const std::pair<std::string, std::string> denied[] = {
      {"/etc/hosts", "FILESYSTEM_SCOPE_DENIED: path is outside user_home allowed directories"},
      {"@temp/x", "FILESYSTEM_SCOPE_DENIED: @temp is outside user_home scope"},
      {"$TMPDIR/x", "FILESYSTEM_SCOPE_DENIED: @temp is outside user_home scope"},
      {"@drives", "FILESYSTEM_SCOPE_DENIED: @drives requires full_filesystem scope"},
      {"etclink/passwd", escape},
      {"~/.config/wevi-remote/host_security.json", std::string(ah::kDataDirDenied)},
      {"datalink/host_security.json", std::string(ah::kDataDirDenied)},
      {"dangling/new", "FILESYSTEM_SCOPE_DENIED: canonicalization of ancestor failed: "},
  };
  for (const auto& [path, text] : denied) {
    const std::string e = err_of(ah::resolve_agent_file_path(box, path, false));
    // An accepted path leaves e empty, which does not start with the expected text, so it fails
    // here as well.
    EXPECT_TRUE(e.starts_with(text)) << path << " -> " << e;
  }
  // The link itself may be deleted: its parent is judged.
  EXPECT_TRUE(ah::resolve_agent_file_path(box, "etclink", true));
  // Neither new nor deeper exists. The nearest existing ancestor, Projects, is inside the home,
  // and that is enough for a path that is still to be created.
  EXPECT_TRUE(ah::resolve_agent_file_path(box, "Projects/new/deeper", false));
  // Judging the parent does not help a link into the data directory: it stays refused even when
  // only the link would be deleted.
  EXPECT_EQ(err_of(ah::resolve_agent_file_path(box, "datalink", true)), ah::kDataDirDenied);
}

TEST(Scopes, UserHomeRefusesAHomeOthersMayWrite) {
  Tree t;
  ::chmod(t.home.c_str(), 0777);
  // Projects keeps its own mode. The refusal comes from the home above it, which mode 0777 opens
  // to other users, who could then swap the folders inside.
  EXPECT_TRUE(err_of(ah::resolve_agent_file_path(t.box("user_home"), "Projects", false))
                  .starts_with("FILESYSTEM_SCOPE_DENIED: home folder is writable"));
}

// In this scope "/" means staging/shared_files. That root lies inside the data directory, which
// the other scopes refuse, so the allowed part of the data directory is exactly this folder.
TEST(Scopes, SandboxSharedStaysInSharedFiles) {
  Tree t;
  const auto box = t.box("sandbox_shared");
  const fs::path root = t.staging / "shared_files";
  auto r = ah::resolve_agent_file_path(box, "/Music/a", false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->host_path, (root / "Music/a").native());
  EXPECT_EQ(r->display_path, "/Music/a");
  EXPECT_EQ(r->parent_display_path, "/Music");
  // The shared tree names the folder Download, without the s, whereas the user's home has
  // Downloads.
  r = ah::resolve_agent_file_path(box, "@Downloads/a", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->host_path, (root / "Download/a").native());
  // An absolute host path is accepted when it already lies in the root, and is displayed relative
  // to it.
  r = ah::resolve_agent_file_path(box, root.native() + "/x", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->display_path, "/x");
  // create_symlink throws if root is missing, and this test does not make the folder itself. It
  // relies on the sandbox calls above having created it.
  fs::create_symlink(t.data / "host_security.json", root / "pin");
  // "/etc/passwd" is refused although "/Music/a" was mapped into the root: known system paths are
  // not reinterpreted as shared folders. pin has a harmless name but leads out of the root, so it
  // is caught only once links are followed.
  const std::pair<std::string, std::string> denied[] = {
      {"/etc/passwd", "FILESYSTEM_SCOPE_DENIED: system path outside sandbox_shared is forbidden"},
      {"@desktop", "FILESYSTEM_SCOPE_DENIED: virtual prefix is outside sandbox_shared"},
      {"~/a", "FILESYSTEM_SCOPE_DENIED: virtual/env prefix outside sandbox_shared is forbidden"},
      {"$HOME/a", "FILESYSTEM_SCOPE_DENIED: virtual/env prefix outside sandbox_shared is forbidden"},
      {"%USERPROFILE%", "FILESYSTEM_SCOPE_DENIED: virtual/env prefix outside sandbox_shared is forbidden"},
      {"pin", "FILESYSTEM_SCOPE_DENIED: canonical ancestor escapes allowed filesystem_scope"},
  };
  for (const auto& [path, text] : denied)
    EXPECT_EQ(err_of(ah::resolve_agent_file_path(box, path, false)), text) << path;
}

// The widest scope still keeps the data directory closed, here by its plain absolute path with no
// link involved.
TEST(Scopes, FullFilesystemReachesAllButTheDataDirectory) {
  Tree t;
  const auto box = t.box("full_filesystem");
  EXPECT_TRUE(ah::resolve_agent_file_path(box, "/etc/hosts", false));
  EXPECT_EQ(err_of(ah::resolve_agent_file_path(box, t.data.native() + "/host_security.json", false)),
            ah::kDataDirDenied);
}

// Folders come first, and each group is sorted by lower-cased name. So y precedes Z, although "Z"
// is the smaller byte, and ".hidden" comes before "A" because a dot sorts before the letters.
TEST(FileOps, ListsFoldersFirstByLowerCaseName) {
  Tree t;
  const fs::path d = t.home / "Projects";
  for (const char* f : {"b", "A", ".hidden"}) write_file(d / f, "x");
  fs::create_directory(d / "Z");
  fs::create_directory(d / "y");
  // A link to a folder is listed among the files with is_dir false, but stat follows it and
  // reports a folder. Both halves are checked below.
  fs::create_directory_symlink(d / "y", d / "ylink");
  auto l = ah::list_zivara_files(t.box("user_home"), "Projects");
  ASSERT_TRUE(l) << l.error();
  std::vector<std::string> names;
  for (const auto& e : l->entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"y", "Z", ".hidden", "A", "b", "ylink"}));
  EXPECT_EQ(l->entries[0].path, "/Projects/y");
  EXPECT_FALSE(l->entries.back().is_dir);
  auto st = ah::stat_zivara_file(t.box("user_home"), "Projects/ylink");
  // Two layers are tested: the outer one says the call did not fail, the inner one that the path
  // exists. A missing path is a success with an empty inner value, as the last lines show.
  ASSERT_TRUE(st && *st);
  EXPECT_TRUE((*st)->is_dir);
  EXPECT_TRUE(
      ah::list_zivara_files(t.box("user_home"), "Projects/b").error().starts_with("unable to read /Projects/b: "));
  auto missing = ah::stat_zivara_file(t.box("user_home"), "Projects/none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// The reply must fit one message: 200,000 entries list, one more is refused whole.
TEST(FileOps, ListingStopsAtTwoHundredThousandEntries) {
  Tree t;
  const fs::path d = t.home / "Projects" / "many";
  fs::create_directory(d);
  const auto touch = [&](std::size_t i) {
    // O_EXCL makes a repeated name fail, so the number of calls equals the number of entries. The
    // descriptor is closed at once, or the loop would run out of them.
    const int fd = ::open((d / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << i;
    ::close(fd);
  };
  // The names run from 0 to 199999, so the extra entry made later, named 200000, is a new file and
  // not a second touch of an old one.
  for (std::size_t i = 0; i < ah::kMaxListedEntries; ++i) touch(i);
  auto full = ah::list_zivara_files(t.box("user_home"), "Projects/many");
  ASSERT_TRUE(full) << full.error();
  // The number is written out instead of using the constant, so a change of the limit shows up
  // here and in the error text below.
  EXPECT_EQ(full->entries.size(), 200'000u);
  touch(ah::kMaxListedEntries);
  auto over = ah::list_zivara_files(t.box("user_home"), "Projects/many");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "FILE_LIST_TOO_LARGE: folder holds more than 200000 entries");
}

TEST(FileOps, DownloadsOnlyRegularFiles) {
  Tree t;
  write_file(t.home / "Projects/r.txt", "r");
  const auto box = t.box("user_home");
  auto d = ah::stage_zivara_file_for_download(box, "Projects/r.txt");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->file_name, "r.txt");
  // The file is served from where the user keeps it. Were this flag true, the transfer would be
  // told to remove the original.
  EXPECT_FALSE(d->remove_after_transfer);
  for (const char* p : {"/", "Projects"})
    EXPECT_EQ(ah::stage_zivara_file_for_download(box, p).error(), "target path is not a downloadable file");
  auto root = ah::stat_zivara_file(box, "/");
  ASSERT_TRUE(root && *root);
  // For the root, name is the real folder name while path stays "/".
  EXPECT_EQ((*root)->name, "alice");
  EXPECT_EQ((*root)->path, "/");
}

TEST(FileOps, UnreadableFolderNamesTheSystemError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder; the permission case needs an ordinary user";
  Tree t;
  fs::create_directory(t.home / "Projects/closed");
  ::chmod((t.home / "Projects/closed").c_str(), 0);
  // The mode is restored right after this call and before the first ASSERT that could leave the
  // test, so the temporary tree can still be removed.
  auto l = ah::list_zivara_files(t.box("user_home"), "Projects/closed");
  ::chmod((t.home / "Projects/closed").c_str(), 0700);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "unable to read /Projects/closed: Permission denied (os error 13)");
}

TEST(FileOps, PushStoresWholeFilesAndLeavesNoPart) {
  Tree t;
  const fs::path staged = t.tmp.path() / "upload.bin";
  write_file(staged, "payload");
  const auto box = t.box("user_home");
  // Only the last part of the offered name counts: "a/b/../report.txt" becomes report.txt. Without
  // a destination the file goes to Downloads/WeviShare, which the push has to create.
  auto r = ah::push_staged_file_to(box, staged, "a/b/../report.txt", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "/Downloads/WeviShare/report.txt");
  EXPECT_EQ(read_file(t.home / "Downloads/WeviShare/report.txt"), "payload");
  // Names without a usable last part all become shared-file.bin. The three pushes therefore hit
  // the same file, and the later ones replace it.
  for (const char* bad : {"", "/", ".."})
    EXPECT_EQ(*ah::push_staged_file_to(box, staged, bad, "Projects"), "/Projects/shared-file.bin");
  // A file cannot be renamed over a folder, so this forces a failure at the last step, when the
  // upload has already been copied. The loop below checks that the temporary .part file is gone
  // even then.
  fs::create_directory(t.home / "Projects/taken");
  auto clash = ah::push_staged_file_to(box, staged, "taken", "Projects");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().starts_with("unable to atomically rename uploaded file: "));
  for (const auto& e : fs::directory_iterator(t.home / "Projects")) EXPECT_FALSE(e.path().native().ends_with(".part"));
  auto shared = ah::push_staged_file_to(t.box("sandbox_shared"), staged, "s.txt", std::nullopt);
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, "/Download/WeviShare/s.txt");
  EXPECT_TRUE(ah::create_zivara_dir(box, "Projects/a/b/c"));
  EXPECT_TRUE(fs::is_directory(t.home / "Projects/a/b/c"));
  EXPECT_EQ(ah::create_zivara_dir(box, "/").error(), "cannot recreate root directory");
}

// A staged upload on another file system than its destination (the kernel refuses to
// copy across them) is copied through a buffer instead, every byte of it; one on the
// same file system is copied in the kernel.
TEST(FileOps, PushCopiesWholeFilesWithinAndAcrossFileSystems) {
  Tree t;
  std::unique_ptr<wevi_test::TempDir> elsewhere;
  {
    wevi_test::ScopedEnv env;
    env.set("TMPDIR", "/dev/shm");
    // The Tree was built before TMPDIR was changed, so it stays on its usual file system. The
    // pointer lives outside the block so that this second directory outlasts the setting.
    elsewhere = std::make_unique<wevi_test::TempDir>();
  }
  struct stat here{}, there{};
  ASSERT_EQ(::stat(t.home.c_str(), &here), 0);
  ASSERT_EQ(::stat(elsewhere->path().c_str(), &there), 0);
  // With one device there would be nothing to cross, and the "across" cases would pass without
  // testing the buffered copy.
  if (here.st_dev == there.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system as " << t.tmp.path();
  // The large size is 9 MiB and 7 bytes, or 9,437,191. That is one full kernel copy of 8 MiB plus
  // a remainder, and nine full buffers plus 7 bytes, so both loops have to go round again and
  // finish on a short piece.
  struct Case {
    const char* what;
    fs::path staged_dir;
    std::size_t size;
  };
  // 8 MiB is one kernel copy; the buffer is 1 MiB.
  for (const auto& c : {Case{"across, empty", elsewhere->path(), 0}, Case{"across, one byte", elsewhere->path(), 1},
                        Case{"across, past a buffer and a kernel copy", elsewhere->path(), (9u << 20) + 7},
                        Case{"within, past a kernel copy", t.staging, (9u << 20) + 7}}) {
    SCOPED_TRACE(c.what);
    std::string bytes(c.size, '\0');
    // The bytes vary so that a dropped or repeated block shows. Bytes 1 MiB apart differ in their
    // top bit: byte 0 is 0 and byte 1,048,576 is 128. A buffer written in its neighbour's place
    // therefore cannot match.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    const fs::path staged = c.staged_dir / "upload.bin";
    write_file(staged, bytes);
    // The name is the same in each round, so later cases also replace the copy left by the one
    // before.
    auto r = ah::push_staged_file_to(t.box("user_home"), staged, "copied.bin", "Projects");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "/Projects/copied.bin");
    EXPECT_TRUE(read_file(t.home / "Projects/copied.bin") == bytes);
    EXPECT_EQ(read_file(staged), bytes) << "the staged upload is only read";
    for (const auto& e : fs::directory_iterator(t.home / "Projects"))
      EXPECT_FALSE(e.path().native().ends_with(".part"));
  }
}

// A push replaces whatever has its name, and only that name: a file, a link (whose
// target stays as it was) or a pipe (which is not opened: no reader blocks the push).
TEST(FileOps, PushReplacesWhatHasItsName) {
  Tree t;
  const fs::path staged = t.staging / "upload.bin";
  write_file(staged, "new bytes");
  const fs::path dest = t.home / "Projects", outside = t.tmp.path() / "outside.txt";
  write_file(outside, "kept");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  // The old file is 3 MiB while the new content is 9 bytes, so writing into it without cutting it
  // short would leave a tail and fail the comparison.
  for (const auto& c : {Case{"a file", [](const fs::path& p) { write_file(p, std::string(3 << 20, 'o')); }},
                        Case{"a link", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
                        Case{"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }}}) {
    SCOPED_TRACE(c.what);
    // The third character of the label makes the name unique: "a file" gives replaced-f, "a link"
    // replaced-l and "a pipe" replaced-p.
    const std::string name = std::string("replaced-") + c.what[2];
    c.make(dest / name);
    auto r = ah::push_staged_file_to(t.box("user_home"), staged, name, "Projects");
    ASSERT_TRUE(r) << r.error();
    // symlink_status does not follow links. With plain status, a link that survived the push would
    // pass as the regular file it points to.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / name)));
    EXPECT_EQ(read_file(dest / name), "new bytes");
    EXPECT_EQ(read_file(outside), "kept");
  }
}

// The guards work on the path as given and again on its canonical form: "rootlink/etc" looks like
// a folder in the home and is refused only once it resolves to "/etc". ".config" is refused
// because the data directory lies below it, though it is not that directory itself.
TEST(FileOps, DeleteGuardsHold) {
  Tree t;
  fs::create_symlink("/", t.home / "rootlink");
  fs::create_directory_symlink(t.home, t.tmp.path() / "homelink");
  const auto home_box = t.box("user_home");
  const auto full = t.box("full_filesystem");
  const std::tuple<const ah::FileSandbox*, std::string, std::string> cases[] = {
      {&home_box, "/", "DELETE_PROTECTED_PATH: cannot delete root directory"},
      {&full, "/home", "DELETE_PROTECTED_PATH: refusing to delete top-level root path '/home'"},
      {&full, "/usr", "DELETE_PROTECTED_PATH: refusing to delete top-level root path '/usr'"},
      {&full, "/private/etc", "DELETE_PROTECTED_PATH: refusing to delete protected system root '/private/etc'"},
      {&home_box, "Downloads",
       "DELETE_PROTECTED_PATH: refusing to delete protected user/app root '" + t.h("Downloads") + "'"},
      {&full, "rootlink/etc", "DELETE_PROTECTED_PATH: canonical target '/etc' is a protected system root"},
      {&home_box, ".config", "DELETE_PROTECTED_PATH: refusing to delete host_data_dir or its ancestors/contents"},
      {&home_box, "Projects/none", "not found: "},
  };
  for (const auto& [box, path, text] : cases) {
    auto r = ah::delete_zivara_file(*box, path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().starts_with(text)) << path << " -> " << r.error();
  }
  // A link to the home folder goes, the home stays.
  fs::create_directory_symlink(t.home / "Projects", t.home / "plink");
  write_file(t.home / "Projects/keep", "k");
  // plink points to Projects. The file in there must outlive the deletion, which shows that the
  // link was removed and not the content it leads to.
  ASSERT_TRUE(ah::delete_zivara_file(home_box, "plink"));
  EXPECT_TRUE(fs::exists(t.home / "Projects/keep"));
  fs::create_directories(t.home / "Projects/tree/sub");
  // A recursive delete meets this link two levels down. It has to unlink it; walking into it would
  // empty the data directory.
  fs::create_symlink(t.data, t.home / "Projects/tree/sub/data");
  ASSERT_TRUE(ah::delete_zivara_file(home_box, "Projects/tree"));
  EXPECT_TRUE(fs::exists(t.data / "host_security.json"));
  auto shared = t.box("sandbox_shared");
  fs::create_directories(t.staging / "shared_files");
  write_file(t.staging / "shared_files/f", "x");
  auto gone = ah::delete_zivara_file(shared, "/f");
  EXPECT_TRUE(gone) << gone.error();
}

TEST(FileOps, FoldersFlippedToLinksNeverLeadWritesOut) {
  Tree t;
  const fs::path flip = t.home / "Projects/flip";
  const fs::path staged = t.tmp.path() / "up";
  write_file(staged, "x");
  const fs::path flip2 = t.home / "Projects/flip2";
  const fs::path outside = t.tmp.path() / "outside";
  fs::create_directory(outside);
  // Shared by both flipping threads and the main thread, hence atomic. It must outlive the
  // threads, which hold a reference to it.
  std::atomic<bool> stop{false};
  // Each folder turns into a link (into the data directory, or out of the
  // scope) and back, over and over.
  auto flipping = [&](fs::path folder, fs::path target) {
    // Errors are expected here, because the main thread works in the same folders. The overloads
    // that throw would end the whole process from inside a thread.
    std::error_code ec;
    while (!stop) {
      // Neither remove_all nor remove follows a link given as its path, so the flipping itself
      // does not delete the target's content.
      fs::remove_all(folder, ec);
      fs::create_directory_symlink(target, folder, ec);
      fs::remove(folder, ec);
      fs::create_directory(folder, ec);
    }
  };
  std::thread flipper(flipping, flip, t.data);
  std::thread flipper2(flipping, flip2, outside);
  const auto box = t.box("user_home");
  // The results are ignored because success and refusal are both right, depending on what the
  // folder is at that moment. There must be no ASSERT between the thread starts and the joins:
  // leaving with a running thread would terminate the process.
  for (int i = 0; i < 1000; ++i) {
    (void)ah::push_staged_file_to(box, staged, "host_security.json", "Projects/flip");
    (void)ah::delete_zivara_file(box, "Projects/flip/host_security.json");
    (void)ah::create_zivara_dir(box, "Projects/flip/staging/x");
    (void)ah::push_staged_file_to(box, staged, "escaped", "Projects/flip2");
  }
  // The threads are stopped and joined before the checks, so the disk no longer changes while it
  // is read.
  stop = true;
  flipper.join();
  flipper2.join();
  // A push that followed the link would have left "x" here, and a delete would have left no file.
  // The next two checks do the same for the created folder and for the target outside the scope.
  EXPECT_EQ(read_file(t.data / "host_security.json"), "{}");
  EXPECT_FALSE(fs::exists(t.data / "staging/x"));
  EXPECT_TRUE(fs::is_empty(outside));
}
