// Uploads and downloads between our client and our host (fake backend, real
// files in temporary directories): sizes around the chunk boundary, the
// content-addressed dedup, several transfers at once, progress, and the
// destination that survives every failure.
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <random>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include "apk/sha256/sha256.hpp"
#include "client_fixture.hpp"
#include "support/sanitizers.hpp"
#include "zivara/client/transfers.hpp"

namespace wevi_test::client {
namespace {

namespace fs = std::filesystem;
using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

std::string digest(const fs::path& p) { return wevi_apk::sha256::sha256_file_hex(p).value_or("unreadable"); }

void write_random(const fs::path& p, std::uint64_t size, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> block(8192);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : block) w = rng();
    const auto n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::vector<std::string> part_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".part") out.push_back(e.path().filename().string());
  return out;
}

// Rises monotonically, starts at 0 and ends at the total.
void expect_sound_progress(const Progress& p, std::uint64_t total) {
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.front().first, 0u);
  EXPECT_EQ(p.back().first, total);
  for (std::size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(p[i].second, total);
    if (i > 0) {
      EXPECT_GE(p[i].first, p[i - 1].first);
    }
  }
}

class TransferTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    start();
    auto c = connect(*backend_->pin);
    ASSERT_TRUE(c.has_value()) << c.error();
    client_ = *c;
    fs::create_directories(backend_->files_dir());
  }
  void TearDown() override {
    if (client_) client_->disconnect();
    client_.reset();
    ClientFixture::TearDown();
  }
  template <class T>
  T await(asio::awaitable<T> op, std::chrono::seconds limit) {
    auto f = runtime_.start(std::move(op));
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "transfer did not finish in " << limit.count() << " s";
      std::abort();
    }
    return f.get();
  }
  cl::TransferProgress recorder(Progress& p) {
    return [&p](std::uint64_t done, std::uint64_t total) { p.emplace_back(done, total); };
  }
  // Uploads `size` random bytes and downloads them back; both digests checked.
  void round_trip(std::uint64_t size, std::chrono::seconds limit = std::chrono::seconds(120)) {
    SCOPED_TRACE(size);
    const auto name = "r" + std::to_string(size) + ".bin";
    const fs::path src = local_.path() / name;
    write_random(src, size, static_cast<std::uint32_t>(size));
    Progress up;
    auto pushed = await(client_->upload_and_push_file_to("desk", src.string(), std::nullopt, recorder(up)), limit);
    ASSERT_TRUE(pushed.has_value()) << pushed.error();
    EXPECT_FALSE(pushed->second);
    EXPECT_EQ(digest(backend_->pushed_dir() / name), digest(src));
    expect_sound_progress(up, size);

    fs::copy_file(src, backend_->files_dir() / name, fs::copy_options::overwrite_existing);
    Progress down;
    const fs::path into = local_.path() / "down";
    auto got = await(client_->download_zivara_file_to_dir("desk", name, into.string(), recorder(down)), limit);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->total_bytes, size);
    EXPECT_EQ(got->local_path, (into / name).string());
    EXPECT_EQ(digest(into / name), digest(src));
    expect_sound_progress(down, size);
    EXPECT_TRUE(part_files(into).empty());
  }

  TempDir local_;
  std::shared_ptr<cl::WrpZivaraClient> client_;
};

TEST_F(TransferTest, FilesAroundTheChunkSizeArriveWhole) {
  for (std::uint64_t size : {0ull, 1ull, 262143ull, 262144ull, 262145ull, (1ull << 20) + 1}) round_trip(size);
}

// The round trip takes about 45 s on two busy cores and several times that
// under AddressSanitizer, more than the sanitizer build can spend on one
// case; there the sizes above stand for it.
TEST_F(TransferTest, QuarterGigabyteArrivesWhole) {
  if (wevi_test::kAddressSanitizer) GTEST_SKIP() << "256 MiB runs only without AddressSanitizer";
  round_trip(256ull << 20, std::chrono::seconds(300));
}

TEST_F(TransferTest, SecondUploadOfTheSameContentSendsNoChunk) {
  const fs::path src = local_.path() / "same.bin";
  write_random(src, 700'000, 7);
  auto first = await(client_->upload_and_push_file_to("desk", src.string(), std::nullopt), std::chrono::seconds(60));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->second);
  Progress p;
  auto again = await(
      client_->upload_and_push_file_as("desk", src.string(), std::nullopt, std::string("  copy.bin  "), recorder(p)),
      std::chrono::seconds(60));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->second);
  // Nothing between the init reply and the commit: no chunk went out.
  EXPECT_EQ(p, (Progress{{0, 700'000}, {700'000, 700'000}}));
  EXPECT_EQ(digest(backend_->pushed_dir() / "copy.bin"), digest(src));
}

// The file shrinks after its size and digest were announced: the upload
// stops before the commit, and the host pushes nothing.
TEST_F(TransferTest, UploadOfAFileThatShrinksFailsBeforeTheCommit) {
  const fs::path src = local_.path() / "shrinks.bin";
  write_random(src, 1'000'000, 9);
  auto cb = [&](std::uint64_t done, std::uint64_t) {
    if (done == 0) fs::resize_file(src, 600'000);
  };
  auto r = await(client_->upload_and_push_file_to("desk", src.string(), std::nullopt, cb), std::chrono::seconds(60));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), cl::text::kUploadFileChanged);
  EXPECT_FALSE(fs::exists(backend_->pushed_dir() / "shrinks.bin"));
}

TEST_F(TransferTest, FourDownloadsAndTwoUploadsAtOnceIntoOneDirectory) {
  const fs::path into = local_.path() / "shared";
  std::vector<std::future<std::expected<cl::DownloadOutcome, std::string>>> downs;
  std::vector<std::future<std::expected<std::pair<std::string, bool>, std::string>>> ups;
  for (int i = 0; i < 4; ++i) {
    write_random(backend_->files_dir() / ("d" + std::to_string(i)), 600'000 + i, 100 + i);
    downs.push_back(
        runtime_.start(client_->download_zivara_file_to_dir("desk", "d" + std::to_string(i), into.string())));
  }
  for (int i = 0; i < 2; ++i) {
    write_random(local_.path() / ("u" + std::to_string(i)), 500'000 + i, 200 + i);
    ups.push_back(runtime_.start(
        client_->upload_and_push_file_to("desk", (local_.path() / ("u" + std::to_string(i))).string(), std::nullopt)));
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ready_within(downs[i], std::chrono::seconds(120)));
    auto r = downs[i].get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(digest(into / ("d" + std::to_string(i))), digest(backend_->files_dir() / ("d" + std::to_string(i))));
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ready_within(ups[i], std::chrono::seconds(120)));
    auto r = ups[i].get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(digest(backend_->pushed_dir() / ("u" + std::to_string(i))),
              digest(local_.path() / ("u" + std::to_string(i))));
  }
  EXPECT_TRUE(part_files(into).empty());
}

TEST_F(TransferTest, HostNamesLandAsTheirLastSafeComponent) {
  write_random(backend_->files_dir() / "src.bin", 1000, 3);
  for (auto [host_name, local_name] : {std::pair{"../../x", "x"}, {"a:b", "a_b"}, {"...hidden...", "hidden"}}) {
    backend_->set_download_name(host_name);
    auto r = await(client_->download_zivara_file_to_dir("desk", "src.bin", local_.path().string()),
                   std::chrono::seconds(60));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->local_path, (local_.path() / local_name).string());
    EXPECT_EQ(digest(local_.path() / local_name), digest(backend_->files_dir() / "src.bin"));
  }
  // The path form: the last part names the file, the rest the directory.
  backend_->set_download_name(std::nullopt);
  const auto target = (local_.path() / "sub" / "report.pdf").string();
  auto r = await(client_->download_zivara_file_to_path_with_origin("desk", "src.bin", target, false),
                 std::chrono::seconds(60));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->local_path, target);
}

// A download replaces whatever has its name, and only that name: a file, a link (whose
// target stays as it was) or a pipe (which is not opened: no reader blocks the download).
TEST_F(TransferTest, DownloadReplacesWhatHasItsName) {
  write_random(backend_->files_dir() / "src.bin", 300'000, 4);
  const fs::path outside = local_.path() / "outside.bin";
  write_random(outside, 1000, 5);
  const auto kept = digest(outside);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  for (const auto& c : {Case{"a file", [](const fs::path& p) { write_random(p, 3 << 20, 6); }},
                        Case{"a link", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
                        Case{"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }}}) {
    SCOPED_TRACE(c.what);
    const fs::path target = local_.path() / (std::string("replaced-") + c.what[2]);
    c.make(target);
    auto r = await(client_->download_zivara_file_to_path_with_origin("desk", "src.bin", target.string(), false),
                   std::chrono::seconds(60));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(digest(target), digest(backend_->files_dir() / "src.bin"));
    EXPECT_EQ(digest(outside), kept);
  }
  EXPECT_TRUE(part_files(local_.path()).empty());
}

TEST_F(TransferTest, MissingRemoteFileFailsWithTheHostsTextAndWritesNothing) {
  auto r =
      await(client_->download_zivara_file_to_dir("desk", "nope", local_.path().string()), std::chrono::seconds(60));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "NOT_FOUND: no such file: nope");
  EXPECT_TRUE(fs::is_empty(local_.path()));
}

// The existing destination stays byte-identical and no ".part" file is left.
class SurvivingDestinationTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    write_random(backend_->files_dir() / "doc.bin", 2'000'000, 11);
  }
  void prepare(const fs::path& dir) {
    fs::create_directories(dir);
    write_random(dir / "doc.bin", 5000, 12);
    before_ = digest(dir / "doc.bin");
  }
  void expect_intact(const fs::path& dir) {
    EXPECT_EQ(digest(dir / "doc.bin"), before_);
    EXPECT_TRUE(part_files(dir).empty());
  }
  std::string before_;
};

TEST_F(SurvivingDestinationTest, HostServerDestroyedMidDownload) {
  // Far more chunks than the client keeps in flight, so that the host is
  // gone long before the last one.
  write_random(backend_->files_dir() / "doc.bin", 32ull << 20, 11);
  prepare(local_.path());
  std::atomic<bool> stopped{false};
  auto cb = [&](std::uint64_t done, std::uint64_t) {
    if (done > 0 && !stopped.exchange(true)) stop_->send(true);
  };
  auto r = await(client_->download_zivara_file_to_dir("desk", "doc.bin", local_.path().string(), cb),
                 std::chrono::seconds(60));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(stopped.load());
  expect_intact(local_.path());
}

TEST_F(SurvivingDestinationTest, FileChangedOnTheHostAfterItsDigestWasSent) {
  prepare(local_.path());
  auto cb = [&](std::uint64_t done, std::uint64_t) {
    if (done == 0) write_random(backend_->files_dir() / "doc.bin", 2'000'000, 13);
  };
  auto r = await(client_->download_zivara_file_to_dir("desk", "doc.bin", local_.path().string(), cb),
                 std::chrono::seconds(60));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("SHA-256 mismatch (expected ")) << r.error();
  expect_intact(local_.path());
}

TEST_F(SurvivingDestinationTest, FullDiskFailsTheWrite) {
  const fs::path dir = local_.path() / "small";
  fs::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  prepare(dir);
  auto r = await(client_->download_zivara_file_to_dir("desk", "doc.bin", dir.string()), std::chrono::seconds(60));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("local write failed: ")) << r.error();
  expect_intact(dir);
  ::umount(dir.c_str());
}

TEST_F(SurvivingDestinationTest, CallerGivesUpMidDownload) {
  prepare(local_.path());
  asio::cancellation_signal cancel;
  auto cb = [&](std::uint64_t done, std::uint64_t) {
    if (done > 0) cancel.emit(asio::cancellation_type::terminal);
  };
  auto done = std::make_shared<std::promise<bool>>();
  auto strand = asio::make_strand(runtime_.executor());
  auto op = client_->download_zivara_file_to_dir("desk", "doc.bin", local_.path().string(), cb);
  asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(cancel.slot(), [done](std::exception_ptr e, auto) {
                   done->set_value(!!e);
                 }));
  auto f = done->get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(f.get()) << "the cancelled download ended as if it had finished";
  expect_intact(local_.path());
  // The host closed the transfer: a fresh download of the same file works at once.
  auto again =
      await(client_->download_zivara_file_to_dir("desk", "doc.bin", local_.path().string()), std::chrono::seconds(60));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(digest(local_.path() / "doc.bin"), digest(backend_->files_dir() / "doc.bin"));
}

TEST_F(TransferTest, FileOperationsWorkOnTheTargetsFiles) {
  auto mk = await(client_->create_dir("desk", "dir/sub"), std::chrono::seconds(30));
  ASSERT_TRUE(mk.has_value()) << mk.error();
  write_random(backend_->files_dir() / "dir" / "f.bin", 42, 1);
  auto list = await(client_->list_files("desk", std::string("dir")), std::chrono::seconds(30));
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->entries.size(), 2u);
  EXPECT_EQ(list->entries[0].name, "f.bin");
  EXPECT_EQ(list->entries[0].size_bytes, 42u);
  EXPECT_TRUE(list->entries[1].is_dir);
  auto st = await(client_->stat_file_with_origin("desk", "dir/f.bin", false), std::chrono::seconds(30));
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_TRUE(st->first);
  ASSERT_TRUE(st->second);
  EXPECT_EQ(st->second->size_bytes, 42u);
  auto rm = await(client_->delete_file("desk", "dir/f.bin"), std::chrono::seconds(30));
  ASSERT_TRUE(rm.has_value()) << rm.error();
  auto gone = await(client_->stat_file_with_origin("desk", "dir/f.bin", false), std::chrono::seconds(30));
  ASSERT_TRUE(gone.has_value()) << gone.error();
  EXPECT_FALSE(gone->first);
  EXPECT_FALSE(gone->second);
  auto outside = await(client_->list_files("desk", std::string("../..")), std::chrono::seconds(30));
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(outside.error().starts_with("PATH_OUTSIDE_SCOPE")) << outside.error();
}

TEST_F(TransferTest, PackageUploadIsInstalledAndAppsAreListed) {
  const fs::path pkg = local_.path() / "game.apk";
  write_random(pkg, 300'000, 5);
  auto r = await(client_->upload_and_install_package("desk", pkg.string(), false), std::chrono::seconds(60));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->package_name, "com.example.app");
  EXPECT_FALSE(r->instant_dedup_hit);
  backend_->set_apps({});
  auto none = await(client_->list_apps("desk"), std::chrono::seconds(60));
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace wevi_test::client
