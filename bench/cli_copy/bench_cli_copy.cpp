// `wevi-remote zivara cp --host <id>` of 256 MiB of random bytes both ways, each whole
// process timed from spawn to its exit, against `scp` (a fresh login each time) to a
// throw-away sshd on 127.0.0.1 in the same run:
//  (a) in process: the command connects to our host (the host fixture as a child
//      process), copies and closes;
//  (b) through the endpoint fixture, which holds the session.
// Every upload starts with a new first word, so that no upload is a dedup hit of an
// earlier one; every copy is compared byte for byte outside the timed part. The sides
// alternate copy by copy, so both meet the same load. Medians of the rounds, with the
// fastest and slowest beside them.
//
// Where the time goes is read from the outside, from the file system events of the
// folders the copy writes (inotify): for an upload the host's staging file (created at
// the host's init, written by the chunks, renamed once its digest matched) and the
// target folder (the copy into place, then its rename); for a download the local file
// (created at the first chunk, written, renamed once flushed and checked). Each stage
// is the time between two such events; "start" runs from the spawn to the first one
// (process start, connect, the controller's hash or the host's stat and hash).
//   "ratio cli_upload_vs_scp <x>", "ratio cli_download_vs_scp <x>",
//   "ratio cli_upload_gateway_vs_scp <x>", "ratio cli_download_gateway_vs_scp <x>"
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_stage.hpp"
#include "support/random_file.hpp"
#include "support/sshd.hpp"
#include "support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kBytes = 256ull << 20;
constexpr int kRounds = 5;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The creations, writes and renames into a few folders, with their times.
class FolderEvents {
 public:
  struct Event {
    Clock::time_point at;
    std::uint32_t mask;
    int folder;  // index into the folders given
    std::string name;
  };

  explicit FolderEvents(const std::vector<fs::path>& folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (std::size_t i = 0; i < folders.size(); ++i) {
      fs::create_directories(folders[i]);
      watches_[::inotify_add_watch(fd_, folders[i].c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO)] = static_cast<int>(i);
    }
    reader_ = std::thread([this] { read(); });
  }
  ~FolderEvents() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  void clear() {
    drain();
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::vector<Event> taken() {
    drain();
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Every event queued so far, read before the caller looks.
  void drain() {
    const std::uint64_t seen = reads_.load();
    while (reads_.load() < seen + 2) std::this_thread::yield();
  }
  void read() {
    alignas(inotify_event) char buf[64 << 10];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 5);
      const auto now = Clock::now();
      for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mutex_);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          events_.push_back({now, e->mask, watches_[e->wd], e->len ? std::string(e->name) : std::string()});
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      ++reads_;
    }
  }

  int fd_;
  std::map<int, int> watches_;
  std::mutex mutex_;
  std::vector<Event> events_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> reads_{0};
  std::thread reader_;
};

// The first and last time an event of `mask` in `folder` whose name passes `match` came.
struct Span {
  std::optional<Clock::time_point> first, last;
};
template <class Match>
Span span(const std::vector<FolderEvents::Event>& events, int folder, std::uint32_t mask, Match match) {
  Span s;
  for (const auto& e : events)
    if (e.folder == folder && (e.mask & mask) && match(e.name)) {
      if (!s.first) s.first = e.at;
      s.last = e.at;
    }
  return s;
}

// Stage name -> milliseconds of one copy; empty when an event was missing.
using Stages = std::vector<std::pair<std::string, double>>;

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(4 << 20), q(4 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
    if (x.gcount() == 0) return x.eof() && y.eof();
  }
}

// The command line of `wevi_bench::CliStage`, on a host that lets the agent write files.
class OurCommandLine : public wevi_bench::CliStage {
 public:
  explicit OurCommandLine(const fs::path& root)
      : CliStage(root, HOST_FIXTURE_PATH, WEVI_REMOTE_PATH, {"", {{"mcp_allow_file_write", true}}}) {}
  // The endpoint fixture on the same data directory, with the session open; false when
  // it never got ready.
  bool start_gateway() {
    return CliStage::start_gateway(MCP_ENDPOINT_FIXTURE_PATH) && run({"connect", host().host_id});
  }
  bool cp(const std::string& from, const std::string& to) { return run({"cp", "--host", host().host_id, from, to}); }
};

struct Series {
  std::vector<double> ms;
  std::map<std::string, std::vector<double>> stages;
  std::vector<std::string> stage_order;
  void add(double total, const Stages& s) {
    ms.push_back(total);
    for (const auto& [name, v] : s) {
      if (!stages.contains(name)) stage_order.push_back(name);
      stages[name].push_back(v);
    }
  }
};

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void print(const char* what, const Series& s) {
  if (s.ms.empty()) return;
  std::printf("%s: median %.3f s (%.0f MiB/s), fastest %.3f s, slowest %.3f s, %zu rounds\n", what, median(s.ms) / 1000,
              static_cast<double>(kBytes >> 20) / (median(s.ms) / 1000), *std::ranges::min_element(s.ms) / 1000,
              *std::ranges::max_element(s.ms) / 1000, s.ms.size());
  for (const auto& name : s.stage_order) {
    const auto& v = s.stages.at(name);
    std::printf("  stage %s: median %.0f ms (%.0f..%.0f)\n", name.c_str(), median(v), *std::ranges::min_element(v),
                *std::ranges::max_element(v));
  }
}

struct Bench {
  fs::path root, local, src, down, scp_there, scp_back, host_dir, host_copy, staging;
  OurCommandLine cli;
  wevi_bench::ThrowawaySshd sshd;
  std::uint64_t run = 0;

  explicit Bench(const fs::path& r)
      : root(r),
        local(r / "local"),
        src(local / "src.bin"),
        down(local / "down.bin"),
        scp_there(r / "scp-there" / "src.bin"),
        scp_back(local / "scp-back.bin"),
        cli(r) {
    host_dir = cli.host().home() / "bench";
    host_copy = host_dir / "src.bin";
    staging = cli.host().data_dir() / "staging";
    fs::create_directories(local);
    fs::create_directories(host_dir);
    fs::create_directories(scp_there.parent_path());
    wevi_bench::write_random_file(src, kBytes);
  }
  bool ready() const { return cli.ready() && sshd.ready(); }

  // One copy by `copy`, timed, then `check`ed; its time, or none when it failed.
  template <class Copy>
  std::optional<double> timed(Copy copy, const fs::path& from, const fs::path& to, const char* what) {
    const auto t0 = Clock::now();
    if (!copy()) return std::nullopt;
    const double ms = ms_between(t0, Clock::now());
    if (!same_bytes(from, to)) {
      std::fprintf(stderr, "%s: the copy differs from its source\n", what);
      return std::nullopt;
    }
    return ms;
  }

  // One upload with our command line and its stages; false when it failed.
  bool our_upload(Series& out) {
    wevi_bench::mark_run(src, ++run);
    FolderEvents events({staging, host_dir});
    const auto t0 = Clock::now();
    const auto ms = timed([&] { return cli.cp(src.string(), "zivara:/bench/src.bin"); }, src, host_copy, "upload");
    if (!ms) return false;
    const auto e = events.taken();
    auto part = [](const std::string& n) { return n.starts_with("part-"); };
    auto staged = [](const std::string& n) { return !n.starts_with("part-"); };
    auto moving = [](const std::string& n) { return n.starts_with(".wevi-upload-"); };
    auto target = [](const std::string& n) { return n == "src.bin"; };
    const Span chunks = span(e, 0, IN_CREATE | IN_MODIFY, part);
    const Span digest = span(e, 0, IN_MOVED_TO, staged);
    const Span copy = span(e, 1, IN_CREATE | IN_MODIFY, moving);
    const Span placed = span(e, 1, IN_MOVED_TO, target);
    Stages s;
    if (chunks.first && digest.last && copy.first && placed.last) {
      s = {{"start (launch, connect, controller hash, init)", ms_between(t0, *chunks.first)},
           {"chunks (read, encrypt, send; decrypt, decode, write)", ms_between(*chunks.first, *chunks.last)},
           {"digest check", ms_between(*chunks.last, *digest.last)},
           {"commit: copy into place", ms_between(*copy.first, *copy.last)},
           {"commit: flush and rename", ms_between(*copy.last, *placed.last)},
           {"reply and exit", *ms - ms_between(t0, *placed.last)}};
    }
    out.add(*ms, s);
    return true;
  }

  // One download with our command line and its stages; false when it failed.
  bool our_download(Series& out) {
    fs::remove(down);
    FolderEvents events({local});
    const auto t0 = Clock::now();
    const auto ms = timed([&] { return cli.cp("zivara:/bench/src.bin", down.string()); }, host_copy, down, "download");
    if (!ms) return false;
    const auto e = events.taken();
    auto part = [](const std::string& n) { return n != "down.bin" && n.find("down.bin") != std::string::npos; };
    const Span chunks = span(e, 0, IN_CREATE | IN_MODIFY, part);
    const Span placed = span(e, 0, IN_MOVED_TO, [](const std::string& n) { return n == "down.bin"; });
    Stages s;
    if (chunks.first && placed.last) {
      s = {{"start (launch, connect, stat, host stage and hash)", ms_between(t0, *chunks.first)},
           {"chunks (read, encrypt, send; decrypt, decode, write)", ms_between(*chunks.first, *chunks.last)},
           {"flush, digest check, rename", ms_between(*chunks.last, *placed.last)},
           {"reply and exit", *ms - ms_between(t0, *placed.last)}};
    }
    out.add(*ms, s);
    return true;
  }

  bool scp_upload(Series& out) {
    const auto ms = timed([&] { return wevi_bench::run_and_wait(sshd.scp(src.string(), sshd.remote(scp_there))); }, src,
                          scp_there, "scp upload");
    if (ms) out.add(*ms, {});
    return ms.has_value();
  }
  bool scp_download(Series& out) {
    fs::remove(scp_back);
    const auto ms = timed([&] { return wevi_bench::run_and_wait(sshd.scp(sshd.remote(scp_there), scp_back.string())); },
                          scp_there, scp_back, "scp download");
    if (ms) out.add(*ms, {});
    return ms.has_value();
  }
};

struct Mode {
  Series up, down;
};

// `kRounds` rounds of: our upload, scp's, our download, scp's; false when one failed.
bool rounds(Bench& b, Mode& ours, Mode& scp) {
  for (int i = 0; i < kRounds; ++i)
    if (!b.our_upload(ours.up) || !b.scp_upload(scp.up) || !b.our_download(ours.down) || !b.scp_download(scp.down))
      return false;
  return true;
}

void ratio(const char* name, const Series& peer, const Series& ours) {
  if (peer.ms.empty() || ours.ms.size() != peer.ms.size()) return;
  std::vector<double> each;
  for (std::size_t i = 0; i < ours.ms.size(); ++i) each.push_back(peer.ms[i] / ours.ms[i]);
  std::printf("%s: round by round %.2f..%.2f\n", name, *std::ranges::min_element(each),
              *std::ranges::max_element(each));
}

}  // namespace

int main() {
  wevi_test::TempDir root;
  Bench b(root.path());
  if (!b.ready()) {
    std::printf("our host or the sshd did not start\n");
    return 1;
  }
  Mode in_process, gateway, scp_a, scp_b;
  const bool a = rounds(b, in_process, scp_a);
  const bool g = a && b.cli.start_gateway() && rounds(b, gateway, scp_b);
  print("upload/in process", in_process.up);
  print("upload/scp", scp_a.up);
  print("download/in process", in_process.down);
  print("download/scp", scp_a.down);
  print("upload/gateway", gateway.up);
  print("upload/scp (beside the gateway runs)", scp_b.up);
  print("download/gateway", gateway.down);
  print("download/scp (beside the gateway runs)", scp_b.down);
  ratio("cli_upload_vs_scp", scp_a.up, in_process.up);
  ratio("cli_download_vs_scp", scp_a.down, in_process.down);
  ratio("cli_upload_gateway_vs_scp", scp_b.up, gateway.up);
  ratio("cli_download_gateway_vs_scp", scp_b.down, gateway.down);
  auto line = [](const char* name, const Series& peer, const Series& ours) {
    if (!peer.ms.empty() && !ours.ms.empty()) std::printf("ratio %s %.2f\n", name, median(peer.ms) / median(ours.ms));
  };
  line("cli_upload_vs_scp", scp_a.up, in_process.up);
  line("cli_download_vs_scp", scp_a.down, in_process.down);
  line("cli_upload_gateway_vs_scp", scp_b.up, gateway.up);
  line("cli_download_gateway_vs_scp", scp_b.down, gateway.down);
  if (!a) std::printf("a copy in process failed\n");
  if (a && !g) std::printf("a copy through the gateway failed, or the gateway did not start\n");
  return a && g ? 0 : 1;
}
