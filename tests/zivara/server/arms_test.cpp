// The request arms driven through the dispatcher on an authenticated session
// over the fake backend: thumbnails (decoded with libpng), uploads and
// downloads (checked with sha256sum; the free-space refusal on a small tmpfs
// in a mount namespace of its own), terminal verification and its guard,
// target and device refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "auth_fixture.hpp"
#include "support/io_loop.hpp"
#include "support/png_check.hpp"
#include "support/temp_files.hpp"
#include "zivara/server/queue.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace {

using namespace wevi_test::host;
namespace fs = std::filesystem;
namespace rq = wevi_proto::request;
using testing::_;
using wevi_proto::WrpRpcRequest;

std::string sha256sum(const fs::path& p) {
  std::string cmd = "sha256sum '" + p.string() + "'";
  std::FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return "";
  char buf[65] = {};
  const auto n = std::fread(buf, 1, 64, f);
  ::pclose(f);
  return std::string(buf, n);
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

fs::path write_file(const fs::path& p, const std::vector<std::uint8_t>& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  return p;
}

class ArmsTest : public AuthFixture {
 protected:
  void SetUp() override {
    ASSERT_NE(welcome_of(say(hello(backend->pin))), nullptr);
    attach_replies();
  }
  // The replies channel's wake-up belongs to wake_io_, which goes before the base's session.
  void TearDown() override {
    if (session) session->arms.replies.reset();
  }
  void attach_replies() {
    session->arms.replies = std::make_shared<srv::RepliesQueue>(std::make_shared<srv::Wake>(wake_io_.get_executor()));
  }
  srv::RpcOutcome call(WrpRpcRequest r, std::uint64_t req_id = 7) {
    const std::string text = wevi_proto::serialize_call(r, req_id);  // outlives the coroutine
    return wevi_test::run_to_completion(srv::handle_rpc_text(req_id, text, *session));
  }
  template <class E>
  // A copy: the outcome is usually a temporary.
  static std::optional<E> only(const srv::RpcOutcome& o) {
    const E* e = o.replies.size() == 1 ? o.replies[0].get<E>() : nullptr;
    return e ? std::optional<E>(*e) : std::nullopt;
  }
  static std::string code_of(const srv::RpcOutcome& o) {
    auto e = only<ev::Error>(o);
    if (e && e->code == "bad_request") ADD_FAILURE() << e->message;
    return e ? e->code : "<no error>";
  }
  std::vector<srv::DeferredReply> later() {
    std::vector<srv::DeferredReply> out;
    while (auto d = session->arms.replies->try_pop()) out.push_back(std::move(*d));
    return out;
  }
  fs::path staging() { return backend->staging_dir(); }
  std::size_t staging_files() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(staging(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  // Uploads `data` in 2 MiB chunks, last chunk first; the commit's install_status.
  ev::InstallStatus upload(const std::string& id, const std::vector<std::uint8_t>& data, const std::string& sha,
                           std::optional<std::string> kind = std::nullopt) {
    send_upload(id, data, sha, kind);
    return commit(id);
  }
  // The upload's init and chunks, last chunk first.
  void send_upload(const std::string& id, const std::vector<std::uint8_t>& data, const std::string& sha,
                   std::optional<std::string> kind = std::nullopt) {
    rq::UploadPackageInit init;
    init.upload_id = id;
    init.target_id = "display-0";
    init.file_name = kind ? "report.txt" : "app.apk";
    init.total_bytes = data.size();
    init.sha256 = sha;
    init.transfer_kind = kind;
    auto ready = only<ev::UploadReady>(call(init));
    EXPECT_TRUE(ready.has_value());
    constexpr std::size_t kChunk = 2 << 20;
    std::vector<std::size_t> offsets;
    for (std::size_t at = 0; at < data.size(); at += kChunk) offsets.insert(offsets.begin(), at);
    for (auto at : offsets) {
      const auto n = std::min(kChunk, data.size() - at);
      auto ack = call(rq::UploadPackageChunk{
          id, at, wevi_zivara::ws::base64_encode(std::span<const std::uint8_t>(data.data() + at, n))});
      EXPECT_TRUE(only<ev::UploadAck>(ack).has_value()) << code_of(ack);
    }
  }
  // The commit's install_status.
  ev::InstallStatus commit(const std::string& id) {
    EXPECT_TRUE(call(rq::UploadPackageCommit{id}).replies.empty());
    auto replies = later();
    EXPECT_EQ(replies.size(), 1u);
    if (replies.size() != 1 || replies[0].messages.size() != 1) return {};
    EXPECT_EQ(replies[0].req_id, 7u);
    auto* st = replies[0].messages[0].get<ev::InstallStatus>();
    EXPECT_NE(st, nullptr);
    return st ? *st : ev::InstallStatus{};
  }

  asio::io_context wake_io_;
};

std::vector<std::uint8_t> pattern_frame(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = 255;
    }
  return px;
}

TEST_F(ArmsTest, ThumbnailSizesAndPngForm) {
  struct Case {
    std::uint32_t w, h, max_width, want_w, want_h;
    bool flat_rows;  // compresses well; the pattern at 800x1422 is over the 2 MiB limit and shrinks
  };
  for (const auto& k : {Case{1920, 1080, 800, 800, 450, false}, Case{1080, 1920, 800, 800, 1422, true},
                        Case{1080, 1920, 800, 600, 1066, false}}) {
    auto frame = pattern_frame(k.w, k.h);
    if (k.flat_rows)
      for (std::size_t i = 0; i < frame.size(); i += 4) frame[i] = frame[i + 2] = 0;
    backend->set_frame(k.w, k.h, std::move(frame), 9);
    auto o = call(rq::CaptureThumbnail{"display-0", k.max_width, std::nullopt, false});
    auto t = only<ev::ThumbnailFrame>(o);
    ASSERT_TRUE(t.has_value()) << code_of(o);
    EXPECT_EQ(t->width, k.want_w);
    EXPECT_EQ(t->height, k.want_h);
    EXPECT_EQ(t->source_width, k.w);
    EXPECT_EQ(t->source_height, k.h);
    EXPECT_EQ(t->frame_seq, 9u);
    EXPECT_TRUE(t->dhash64);
    auto png = wevi_zivara::ws::base64_decode(t->png_base64);
    ASSERT_TRUE(png);
    const auto d = wevi_test::decode_png(*png);
    EXPECT_EQ(d.width, k.want_w);
    EXPECT_EQ(d.height, k.want_h);
    EXPECT_EQ(d.idat_chunks, 1);
    EXPECT_EQ(d.colour_type, 6);
    ASSERT_EQ(d.row_filters.size(), k.want_h);
    EXPECT_TRUE(std::ranges::all_of(d.row_filters, [](int f) { return f == 0; }));
  }
}

TEST_F(ArmsTest, ThumbnailRefusals) {
  backend->set_frame(64, 32, pattern_frame(64, 32), 1);
  auto o = call(rq::CaptureThumbnail{"display-0", 800, wevi_proto::CropRect{64, 0, 10, 10}, false});
  ASSERT_EQ(code_of(o), "thumbnail_unavailable");
  EXPECT_EQ(only<ev::Error>(o)->message, "COORD_OUT_OF_BOUNDS: crop origin (64, 0) outside monitor 64x32");
  // A crop reaching past the edge is cut there.
  auto cut = only<ev::ThumbnailFrame>(
      call(rq::CaptureThumbnail{"display-0", 800, wevi_proto::CropRect{60, 30, 10, 10}, false}));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->width, 4u);
  EXPECT_EQ(cut->height, 2u);
  backend->set_frame(64, 32, std::vector<std::uint8_t>(64 * 32 * 4 - 1), 2);
  o = call(rq::CaptureThumbnail{"display-0", 800, std::nullopt, false});
  ASSERT_EQ(code_of(o), "thumbnail_unavailable");
  EXPECT_EQ(only<ev::Error>(o)->message, "empty framebuffer");
}

TEST_F(ArmsTest, OutOfOrderUploadIsVerifiedInstalledAndThenDeduplicated) {
  const auto data = random_bytes(5 << 20, 1);
  const auto file = write_file(backend->data_dir() / "src.bin", data);
  const auto sha = sha256sum(file);
  auto st = upload("up-1", data, sha);
  EXPECT_EQ(st.status, "succeeded") << st.detail;
  EXPECT_EQ(st.package_name, "com.example.app");
  EXPECT_EQ(st.upload_id, "up-1");
  EXPECT_EQ(sha256sum(staging() / (sha + ".apk")), sha);
  EXPECT_EQ(staging_files(), 1u);  // no part file left
  // The same content again: dedup hit, data ignored, no digest step.
  rq::UploadPackageInit init{"up-2", "display-0",  "app.apk",    data.size(), sha,
                             false,  std::nullopt, std::nullopt, false};
  auto ready = only<ev::UploadReady>(call(init));
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(ready->instant_dedup_hit);
  auto ack = only<ev::UploadAck>(call(rq::UploadPackageChunk{"up-2", 0, "not base64 at all!"}));
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->received_bytes, data.size());
}

TEST_F(ArmsTest, PlainFileUploadReachesItsDestination) {
  const auto data = random_bytes(3 << 20, 2);
  const auto sha = sha256sum(write_file(backend->data_dir() / "src.txt", data));
  auto st = upload("file-1", data, sha, "file");
  EXPECT_EQ(st.status, "succeeded") << st.detail;
  EXPECT_EQ(st.package_name, std::nullopt);
  EXPECT_EQ(sha256sum(backend->pushed_dir() / "report.txt"), sha);
}

// The cache of pushed files is pruned once each push has been answered: the four newest
// stay, and the answer of the next push finds the older ones gone. Each staged file is
// given a time of its own (the file system's clock may give pushes made within a few
// milliseconds the same one).
TEST_F(ArmsTest, PushedFilesKeepTheFourNewestStaged) {
  std::vector<std::string> shas;
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (unsigned i = 0; i < 6; ++i) {
    const auto data = random_bytes(1024, 100 + i);
    shas.push_back(sha256sum(write_file(backend->data_dir() / "src.bin", data)));
    ASSERT_EQ(upload("push-" + std::to_string(i), data, shas.back(), "file").status, "succeeded");
    EXPECT_EQ(sha256sum(backend->pushed_dir() / "report.txt"), shas.back());
    EXPECT_EQ(staging_files(), std::min<std::size_t>(i + 1, 4)) << "after push " << i;
    for (unsigned k = 0; k <= i; ++k)
      EXPECT_EQ(fs::exists(staging() / (shas[k] + ".txt")), k + 4 > i) << "push " << k << " after push " << i;
    fs::last_write_time(staging() / (shas.back() + ".txt"), base + std::chrono::minutes(i));
  }
}

// An upload that never completes leaves the file it was meant for as it was, and no
// staging file behind: cut off by the session's end, or committed with bytes missing.
TEST_F(ArmsTest, UploadCutOffMidwayLeavesTheTargetAsItWas) {
  const auto before = random_bytes(5000, 20);
  const auto kept = sha256sum(write_file(backend->pushed_dir() / "report.txt", before));
  const auto data = random_bytes(5 << 20, 21);
  const auto sha = sha256sum(write_file(backend->data_dir() / "src.bin", data));
  const std::vector<std::uint8_t> first(data.begin(), data.begin() + (2 << 20));
  for (const bool commit_anyway : {false, true}) {
    SCOPED_TRACE(commit_anyway ? "committed with bytes missing" : "session ended");
    const std::string id = commit_anyway ? "cut-2" : "cut-1";
    rq::UploadPackageInit init{id, "display-0", "report.txt", data.size(), sha, false, "file", std::nullopt, false};
    ASSERT_TRUE(only<ev::UploadReady>(call(init)).has_value());
    ASSERT_TRUE(only<ev::UploadAck>(call(rq::UploadPackageChunk{id, 0, wevi_zivara::ws::base64_encode(first)})));
    if (commit_anyway) {
      auto st = commit(id);
      EXPECT_EQ(st.status, "failed");
      EXPECT_THAT(st.detail, testing::StartsWith("SHA-256 mismatch"));
    } else {
      srv::discard_session_transfers(session->arms);
    }
    EXPECT_EQ(sha256sum(backend->pushed_dir() / "report.txt"), kept);
    EXPECT_EQ(staging_files(), 0u);
  }
}

TEST_F(ArmsTest, WrongDigestFailsAndDeletesThePartFile) {
  const auto data = random_bytes(1000, 3);
  auto st = upload("bad-1", data, std::string(64, 'a'));
  EXPECT_EQ(st.status, "failed");
  EXPECT_THAT(st.detail, testing::StartsWith("SHA-256 mismatch (expected " + std::string(64, 'a') + ", got "));
  EXPECT_EQ(staging_files(), 0u);
}

// Chunks sent front to back are digested on the blocking pool while the
// session goes on; what the commit compares is the digest of exactly the
// bytes written, and a refused chunk in between leaves the part file as it was.
TEST_F(ArmsTest, InOrderUploadIsDigestedAsItArrives) {
  struct Case {
    const char* name;
    std::size_t size, chunk;
    bool right_digest, bad_chunk_between, repeated_chunk;
  };
  const Case cases[] = {
      {"many small chunks", 3'000'000, 65'536, true, false, false},
      {"wrong digest", 1'000'000, 262'144, false, false, false},
      {"broken base64 refused, then sent right", 1'000'000, 262'144, true, true, false},
      {"a chunk sent twice", 1'000'000, 262'144, true, false, true},
      {"empty file", 0, 262'144, true, false, false},
  };
  unsigned seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = random_bytes(c.size, ++seed);
    const auto sha = sha256sum(write_file(backend->data_dir() / "in-order.bin", data));
    const std::string expected = c.right_digest ? sha : std::string(64, 'c');
    const std::string id = "in-order-" + std::to_string(seed);
    rq::UploadPackageInit init{id,    "display-0",  "app.apk",    data.size(), expected,
                               false, std::nullopt, std::nullopt, false};
    ASSERT_TRUE(only<ev::UploadReady>(call(init)).has_value());
    const auto part = session->arms.uploads.at(id).part_path;
    auto send = [&](std::size_t at) {
      const auto n = std::min(c.chunk, data.size() - at);
      auto ack = call(rq::UploadPackageChunk{
          id, at, wevi_zivara::ws::base64_encode(std::span<const std::uint8_t>(data.data() + at, n))});
      EXPECT_TRUE(only<ev::UploadAck>(ack).has_value()) << code_of(ack);
    };
    for (std::size_t at = 0; at < data.size(); at += c.chunk) {
      if (c.bad_chunk_between && at > 0) {
        auto text = wevi_zivara::ws::base64_encode(std::span<const std::uint8_t>(data.data() + at, 300));
        text.insert(text.size() / 2, "*");
        EXPECT_EQ(code_of(call(rq::UploadPackageChunk{id, at, text})), "bad_base64");
        EXPECT_EQ(wevi_test::read_file(part),
                  std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at)));
      }
      send(at);
      if (c.repeated_chunk && at == c.chunk) send(at);
    }
    auto st = commit(id);
    if (c.right_digest) {
      EXPECT_EQ(st.status, "succeeded") << st.detail;
      EXPECT_EQ(sha256sum(staging() / (sha + ".apk")), sha);
    } else {
      EXPECT_EQ(st.status, "failed");
      EXPECT_EQ(st.detail, "SHA-256 mismatch (expected " + expected + ", got " + sha + ")");
      EXPECT_FALSE(fs::exists(part));
    }
  }
}

TEST_F(ArmsTest, UploadLimitsAnswerTheirCodesAndWriteNothing) {
  const std::string sha(64, 'b');
  auto init = [&](std::string id, std::uint64_t total, std::string digest = std::string(64, 'b')) {
    return call(
        rq::UploadPackageInit{id, "display-0", "a.apk", total, digest, false, std::nullopt, std::nullopt, false});
  };
  EXPECT_EQ(code_of(init("a/b", 10)), "bad_upload_id");
  EXPECT_EQ(code_of(init("ok", 10, "xyz")), "bad_sha256");
  EXPECT_EQ(code_of(init("huge", (16ull << 30) + 1)), "quota_exceeded");
  EXPECT_EQ(staging_files(), 0u);
  ASSERT_TRUE(only<ev::UploadReady>(init("u0", 3 << 20)).has_value());
  const std::vector<std::uint8_t> big((2 << 20) + 1, 7);
  EXPECT_EQ(code_of(call(rq::UploadPackageChunk{"u0", 0, wevi_zivara::ws::base64_encode(big)})), "quota_exceeded");
  EXPECT_EQ(code_of(call(rq::UploadPackageChunk{"u0", 0, "@@@"})), "bad_base64");
  EXPECT_EQ(code_of(call(rq::UploadPackageChunk{"nope", 0, ""})), "unknown_upload");
  // A chunk at the very end with no data is fine; one byte past it is not.
  EXPECT_TRUE(only<ev::UploadAck>(call(rq::UploadPackageChunk{"u0", 3 << 20, ""})).has_value());
  EXPECT_EQ(code_of(call(rq::UploadPackageChunk{"u0", 3 << 20, "AA=="})), "quota_exceeded");
  EXPECT_EQ(fs::file_size(session->arms.uploads.at("u0").part_path), 0u);
  for (int i = 1; i < 8; ++i) ASSERT_TRUE(only<ev::UploadReady>(init("u" + std::to_string(i), 10)).has_value());
  EXPECT_EQ(code_of(init("u8", 10)), "too_many_uploads");
  // The session's end removes its part files.
  srv::discard_session_transfers(session->arms);
  EXPECT_EQ(staging_files(), 0u);
}

TEST_F(ArmsTest, TwoSessionsWithTheSameUploadIdKeepTheirOwnPartFiles) {
  const auto a = random_bytes(300'000, 5), b = random_bytes(200'000, 6);
  const auto sha_a = sha256sum(write_file(backend->data_dir() / "a.bin", a));
  const auto sha_b = sha256sum(write_file(backend->data_dir() / "b.bin", b));
  send_upload("same", a, sha_a);
  auto first = std::move(session);
  reset_session("192.0.2.11");
  ASSERT_NE(welcome_of(say(hello(backend->pin))), nullptr);
  attach_replies();
  send_upload("same", b, sha_b);
  EXPECT_EQ(staging_files(), 2u);
  EXPECT_EQ(commit("same").status, "succeeded");
  std::swap(session, first);
  auto st = commit("same");
  EXPECT_EQ(st.status, "succeeded") << st.detail;
  EXPECT_EQ(sha256sum(staging() / (sha_a + ".apk")), sha_a);
  EXPECT_EQ(sha256sum(staging() / (sha_b + ".apk")), sha_b);
  EXPECT_EQ(staging_files(), 2u);  // both staged, no part file left
  first->arms.replies.reset();
}

// Runs `f` on a thread of its own in a new mount namespace with a tmpfs of
// `size` over `dir`; false when that cannot be made here (then `f` is not run).
template <class F>
bool with_small_tmpfs(const fs::path& dir, const char* size, F f) {
  bool mounted = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
      return;
    mounted = true;
    f();
  });  // the namespace and its tmpfs end with the thread
  t.join();
  return mounted;
}

TEST_F(ArmsTest, UploadBeyondTheStagingFreeSpaceIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  fs::create_directories(staging());
  auto init = [&](std::string id, std::uint64_t total) {
    return call(rq::UploadPackageInit{id, "display-0", "a.apk", total, std::string(64, 'c'), false, std::nullopt,
                                      std::nullopt, false});
  };
  std::optional<ev::Error> refused;
  bool small_fits = false;
  std::size_t files = 0;
  const bool ran = with_small_tmpfs(staging(), "1m", [&] {
    refused = only<ev::Error>(init("big", 2 << 20));
    small_fits = only<ev::UploadReady>(init("small", 64 << 10)).has_value();
    files = staging_files();
    srv::discard_session_transfers(session->arms);
  });
  if (!ran) GTEST_SKIP() << "cannot mount a tmpfs in a new mount namespace here";
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, "quota_exceeded");
  EXPECT_EQ(refused->message, "upload larger than the host can stage");
  EXPECT_TRUE(small_fits);
  EXPECT_EQ(files, 1u);  // the small upload's part file only
}

TEST_F(ArmsTest, DownloadRebuildsTheSameDigest) {
  const auto data = random_bytes((2 << 20) + 12345, 4);
  const auto file = write_file(backend->files_dir() / "big.bin", data);
  auto ready = only<ev::DownloadReady>(call(rq::DownloadFileInit{"dl-1", "display-0", "big.bin", false}));
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->sha256, sha256sum(file));
  EXPECT_EQ(ready->total_bytes, data.size());
  std::vector<std::uint8_t> got;
  for (bool eof = false; !eof;) {
    auto c = only<ev::DownloadChunk>(call(rq::DownloadFileChunk{"dl-1", got.size(), 1 << 20}));
    ASSERT_TRUE(c.has_value());
    auto bytes = wevi_zivara::ws::base64_decode(c->data_base64);
    got.insert(got.end(), bytes->begin(), bytes->end());
    eof = c->eof;
  }
  EXPECT_EQ(sha256sum(write_file(backend->data_dir() / "copy.bin", got)), ready->sha256);
  auto one = only<ev::DownloadChunk>(call(rq::DownloadFileChunk{"dl-1", 0, 0}));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(wevi_zivara::ws::base64_decode(one->data_base64)->size(), 1u);
  EXPECT_EQ(code_of(call(rq::DownloadFileInit{"dl-2", "display-0", "missing.bin", false})), "NOT_FOUND");
  EXPECT_EQ(code_of(call(rq::DownloadFileInit{"a b", "display-0", "big.bin", false})), "bad_transfer_id");
  auto closed = only<ev::ActionOk>(call(rq::DownloadFileClose{"never-opened"}));
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->detail, "never-opened");
}

TEST_F(ArmsTest, TerminalVerificationIsRateLimitedAcrossReconnects) {
  EXPECT_CALL(*backend, verify_terminal_lock_credential(_, _, _)).Times(6);
  for (int i = 1; i <= 5; ++i) {
    auto r = only<ev::TerminalAccessResult>(call(rq::VerifyTerminalAccess{"display-0", "000000", false}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->message, "TERM_VERIFY_FAILED");
    EXPECT_EQ(r->attempts_used, i);
  }
  auto r = only<ev::TerminalAccessResult>(call(rq::VerifyTerminalAccess{"display-0", *backend->pin, false}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message, "TERM_VERIFY_RATE_LIMITED");
  // A new session of the same source (admitted as a trusted controller) is still refused.
  reset_session();
  ASSERT_NE(welcome_of(say(hello(std::nullopt))), nullptr);
  r = only<ev::TerminalAccessResult>(call(rq::VerifyTerminalAccess{"display-0", *backend->pin, false}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message, "TERM_VERIFY_RATE_LIMITED");
  EXPECT_FALSE(session->arms.terminal_unlocked);
  // Once the lock has passed the right credential unlocks.
  clock.advance(std::chrono::seconds(61));
  r = only<ev::TerminalAccessResult>(call(rq::VerifyTerminalAccess{"display-0", *backend->pin, false}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message, "verified");
  EXPECT_TRUE(session->arms.terminal_unlocked);
}

TEST_F(ArmsTest, TargetAndDeviceRefusals) {
  auto clone = call(rq::CloneTarget{"display-0", std::nullopt});
  EXPECT_EQ(code_of(clone), "clone_failed");
  EXPECT_EQ(only<ev::Error>(clone)->message, "physical_device_clone_unsupported");
  auto progress = only<ev::AppLaunchProgress>(call(rq::EnsureAppReady{"vm-1", "com.x", std::nullopt}, 11));
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->stage, "booting_vm");
  EXPECT_EQ(progress->progress_pct, 35);
  EXPECT_EQ(progress->target_id, "");
  auto replies = later();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].req_id, 11u);
  ASSERT_EQ(replies[0].messages.size(), 1u);
  ASSERT_NE(replies[0].messages[0].get<ev::Error>(), nullptr);
  EXPECT_EQ(replies[0].messages[0].get<ev::Error>()->code, "ensure_app_failed");
  EXPECT_EQ(session->video.stream_target_id, "vm-1");
  auto signout = call(rq::SignOutHostAccount{});
  EXPECT_EQ(code_of(signout), "desktop_signout_forbidden");
  EXPECT_EQ(only<ev::Error>(signout)->message, "仅手机端可退出电脑端账号，电脑端不可退出任何账号");
  EXPECT_EQ(code_of(call(rq::InspectUiTree{"display-0", 0, 0, false, false})), "CAPABILITY_UNSUPPORTED");
  EXPECT_EQ(code_of(call(rq::SetDisplayResolution{"display-0", 800, 600})), "set_display_resolution_failed");
}

}  // namespace
