// The host's file and input requests over one open, authenticated session
// (our host on 127.0.0.1 over the host tests' fake backend) against OpenSSH
// over one open master connection (`ssh -S`) to a throw-away sshd.
//
// Upload: 256 MiB of random bytes as upload_package_init, upload_package_chunk
// requests of 262,144 bytes, 8 in flight as our controller sends them, and
// upload_package_commit,
// until install_status "succeeded" (the host checks the SHA-256 and pushes the
// file to its destination), against `cat > f` with the file as its input.
// The digest is the controller's before it starts and is not timed.
// Download: download_file_init (the host digests the file), chunks of
// 262,144 bytes written to a local file at their offsets, 8 requests in
// flight, and download_file_close, against `cat f` written to a local file.
// Best of 3 each; every copy's SHA-256 is checked outside the timed part.
//   "ratio upload_vs_ssh_cat <x>", "ratio download_vs_ssh_cat <x>"
// Input: one pointer packet to its 0x09 acknowledgement, median of 20,000,
// against our own WebSocket echo of the same sealed sizes.
//   "ratio input_ack_vs_ws_echo <x>"
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apk/sha256/sha256.hpp"
#include "proto/wire/input_packet.hpp"
#include "support/bench_host.hpp"
#include "support/host/test_controller.hpp"
#include "support/random_file.hpp"
#include "support/sshd.hpp"
#include "support/temp_files.hpp"
#include "support/ws_echo.hpp"
#include "zivara/rt/allocator.hpp"
#include "zivara/rt/unique_fd.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace {

namespace fs = std::filesystem;
namespace ev = wevi_proto::event;
namespace rq = wevi_proto::request;
using wevi_test::host::TestController;
using SteadyClock = std::chrono::steady_clock;
constexpr std::uint64_t kBytes = 256ull << 20;
constexpr std::uint32_t kChunk = 262'144;
constexpr std::size_t kWindow = 8;  // chunk requests in flight, as our controller keeps them
constexpr int kRuns = 3;
constexpr int kRoundTrips = 20'000;
constexpr const char* kTarget = "primary";

double secs_since(SteadyClock::time_point t0) { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); }
std::string digest(const fs::path& p) { return wevi_apk::sha256::sha256_file_hex(p).value_or("unreadable"); }

// A session admitted by the PIN; its controller does not ask to be trusted.
std::unique_ptr<TestController> admitted(const wevi_bench::BenchHost& host) {
  auto c = std::make_unique<TestController>();
  if (!c->connect_and_upgrade(host.port) || !c->handshake()) return nullptr;
  auto hello = c->hello(*host.backend->pin);
  hello.trust_this_device = false;
  c->send_request(wevi_proto::WrpRpcRequest(hello), 1);
  auto w = c->receive();
  if (!w.message || !w.message->get<ev::Welcome>()) return nullptr;
  return c;
}

// Requests and their answers of type E (any other answer is printed and fails).
class Requests {
 public:
  explicit Requests(TestController& c) : c_(c) {}
  template <class E>
  std::optional<E> call(const wevi_proto::WrpRpcRequest& r) {
    const auto id = send(r);
    auto got = answer<E>();
    if (got && got->first != id) return std::nullopt;
    return got ? std::optional<E>(std::move(got->second)) : std::nullopt;
  }
  // Sends `r`; its request number.
  std::uint64_t send(const wevi_proto::WrpRpcRequest& r) {
    c_.send_request(r, ++req_);
    return req_;
  }
  // The next answer to one of our requests: its number and event.
  template <class E>
  std::optional<std::pair<std::uint64_t, E>> answer() {
    for (;;) {
      auto got = c_.receive();
      if (got.closed) return std::nullopt;
      if (!got.req_id || *got.req_id <= 1) continue;
      if (auto* e = got.message ? got.message->get<E>() : nullptr) return std::pair{*got.req_id, std::move(*e)};
      std::fprintf(stderr, "unexpected answer: %s\n", got.text.c_str());
      return std::nullopt;
    }
  }

 private:
  TestController& c_;
  std::uint64_t req_ = 1;
};

// Runs `chunks` requests (`send(i)` sends the i-th), kWindow in flight, handing
// each answer to `take(i, event)`; false on a failed one.
template <class E, class Send, class Take>
bool windowed(Requests& rpc, std::size_t chunks, Send send, Take take) {
  std::map<std::uint64_t, std::size_t> in_flight;  // request number -> chunk
  std::size_t next = 0;
  while (next < chunks || !in_flight.empty()) {
    while (next < chunks && in_flight.size() < kWindow) {
      const auto id = send(next);
      if (!id) return false;
      in_flight.emplace(*id, next++);
    }
    auto got = rpc.answer<E>();
    if (!got) return false;
    const auto it = in_flight.find(got->first);
    if (it == in_flight.end() || !take(it->second, got->second)) return false;
    in_flight.erase(it);
  }
  return true;
}

std::size_t chunks_of(std::uint64_t bytes) { return static_cast<std::size_t>((bytes + kChunk - 1) / kChunk); }

bool upload(Requests& rpc, const fs::path& src, const std::string& sha, const std::string& id) {
  rq::UploadPackageInit init;
  init.upload_id = id;
  init.target_id = kTarget;
  init.file_name = "upload.bin";
  init.total_bytes = kBytes;
  init.sha256 = sha;
  init.transfer_kind = "file";
  auto ready = rpc.call<ev::UploadReady>(init);
  if (!ready || ready->instant_dedup_hit) return false;
  wevi_zivara::rt::UniqueFd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::uint8_t> buf(kChunk);
  const bool sent = windowed<ev::UploadAck>(
      rpc, chunks_of(kBytes),
      [&](std::size_t i) -> std::optional<std::uint64_t> {
        const std::uint64_t at = std::uint64_t{kChunk} * i;
        const auto n = ::pread(fd.get(), buf.data(), kChunk, static_cast<off_t>(at));
        if (n <= 0) return std::nullopt;
        return rpc.send(rq::UploadPackageChunk{
            id, at,
            wevi_zivara::ws::base64_encode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)))});
      },
      [](std::size_t, const ev::UploadAck&) { return true; });
  if (!sent) return false;
  auto st = rpc.call<ev::InstallStatus>(rq::UploadPackageCommit{id});
  return st && st->status == "succeeded";
}

bool download(Requests& rpc, const std::string& name, const fs::path& into, const std::string& id) {
  auto ready = rpc.call<ev::DownloadReady>(rq::DownloadFileInit{id, kTarget, name, false});
  if (!ready) return false;
  wevi_zivara::rt::UniqueFd fd(::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::vector<std::uint8_t> bytes;
  const std::uint64_t total = ready->total_bytes;
  const bool got = windowed<ev::DownloadChunk>(
      rpc, chunks_of(total),
      [&](std::size_t i) -> std::optional<std::uint64_t> {
        const std::uint64_t at = std::uint64_t{kChunk} * i;
        return rpc.send(
            rq::DownloadFileChunk{id, at, static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, total - at))});
      },
      [&](std::size_t i, const ev::DownloadChunk& chunk) {
        bytes.resize(wevi_zivara::ws::base64_decoded_bound(chunk.data_base64.size()));
        const auto n = wevi_zivara::ws::base64_decode_into(chunk.data_base64, bytes.data());
        const auto at = static_cast<off_t>(std::uint64_t{kChunk} * i);
        return n && ::pwrite(fd.get(), bytes.data(), *n, at) == static_cast<ssize_t>(*n);
      });
  return got && rpc.call<ev::ActionOk>(rq::DownloadFileClose{id}).has_value();
}

// The best of kRuns of `run`, in seconds, each after an untimed `setup`;
// none when one failed.
template <class Setup, class F>
std::optional<double> best_of(Setup setup, F run) {
  double best = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    setup(i);
    const auto t0 = SteadyClock::now();
    if (!run(i)) return std::nullopt;
    best = std::min(best, secs_since(t0));
  }
  return best;
}

constexpr auto no_setup = [](int) {};

struct Figures {
  std::optional<double> upload, download;  // best seconds
};

Figures ours(wevi_bench::BenchHost& host, const fs::path& src, const fs::path& work) {
  Figures f;
  auto c = admitted(host);
  if (!c) return f;
  Requests rpc(*c);
  std::string sha;
  auto up = best_of(
      [&](int i) {
        wevi_bench::mark_run(src, static_cast<std::uint64_t>(i) + 1);
        sha = digest(src);  // known before the transfer starts
      },
      [&](int i) { return upload(rpc, src, sha, "up-" + std::to_string(i)); });
  if (up && digest(host.backend->pushed_dir() / "upload.bin") == sha) f.upload = up;

  fs::create_directories(host.backend->files_dir());
  fs::copy_file(src, host.backend->files_dir() / "big.bin", fs::copy_options::overwrite_existing);
  const fs::path into = work / "ours-back.bin";
  auto down = best_of(no_setup, [&](int i) { return download(rpc, "big.bin", into, "down-" + std::to_string(i)); });
  if (down && digest(into) == digest(src)) f.download = down;
  return f;
}

Figures ssh_cat(const fs::path& src, const fs::path& work) {
  Figures f;
  wevi_bench::ThrowawaySshd sshd;
  if (!sshd.ready()) return f;
  wevi_bench::SshMaster master(sshd, work / "ssh-control");
  if (!master.ready()) return f;
  const fs::path there = work / "ssh-there.bin", back = work / "ssh-back.bin";
  auto over_ssh = [&](std::string command) {
    auto argv = master.client();
    argv.push_back(std::move(command));
    return argv;
  };
  auto up = best_of(
      no_setup, [&](int) { return wevi_bench::run_and_wait(over_ssh("cat > '" + there.string() + "'"), {.in = src}); });
  if (up && digest(there) == digest(src)) f.upload = up;
  auto down = best_of(no_setup, [&](int) {
    return wevi_bench::run_and_wait(over_ssh("cat '" + there.string() + "'"), {.out = back.string()});
  });
  if (down && digest(back) == digest(src)) f.download = down;
  return f;
}

double median_us(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Median microseconds of `round_trip` over kRoundTrips; none when one failed.
template <class F>
std::optional<double> median_round_trip(F round_trip) {
  std::vector<double> samples;
  samples.reserve(kRoundTrips);
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto t0 = SteadyClock::now();
    if (!round_trip()) return std::nullopt;
    samples.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
  }
  return median_us(std::move(samples));
}

const std::vector<std::uint8_t>& pointer_packet() {
  static const auto p = wevi_proto::wire::WrpInputPacket(wevi_proto::wire::WrpInputPacket::Pointer{}).encode();
  return p;
}

std::optional<double> input_ack_us(wevi_bench::BenchHost& host) {
  auto c = admitted(host);
  if (!c) return std::nullopt;
  return median_round_trip([&] {
    if (!c->send_packet(pointer_packet())) return false;
    auto ack = c->packet_of(0x09);
    return ack && ack->size() == 8 && (*ack)[5] == 1;
  });
}

std::optional<double> ws_echo_us() {
  constexpr std::size_t kAckBytes = 8;
  wevi_bench::OwnWsEcho echo(kAckBytes + wevi_zivara::e2ee::kRecordOverhead);
  TestController c;
  if (!c.connect_and_upgrade(echo.port())) return std::nullopt;
  const std::vector<std::uint8_t> request(pointer_packet().size() + wevi_zivara::e2ee::kRecordOverhead, 0x62);
  return median_round_trip(
      [&] { return c.send_frame(wevi_zivara::ws::opcode::binary, request) && c.read_frame().has_value(); });
}

void print_transfer(const char* what, const char* who, const std::optional<double>& secs) {
  if (secs)
    std::printf("%s/%s: %.2f s = %.0f MiB/s (best of %d)\n", what, who, *secs,
                static_cast<double>(kBytes >> 20) / *secs, kRuns);
  else
    std::printf("%s/%s: did not run\n", what, who);
}

void print_ratio(const char* name, const std::optional<double>& peer, const std::optional<double>& ours) {
  if (peer && ours && *ours > 0) std::printf("ratio %s %.2f\n", name, *peer / *ours);
}

}  // namespace

int main() {
  wevi_zivara::rt::keep_freed_memory_for_reuse();  // as the program does
  wevi_test::TempDir work;
  const fs::path src = work.path() / "src.bin";
  wevi_bench::write_random_file(src, kBytes);
  wevi_bench::BenchHost host("bench-requests-host", {wevi_bench::online_desktop(kTarget)});

  const auto o = ours(host, src, work.path());
  const auto s = ssh_cat(src, work.path());
  const auto ack = input_ack_us(host);
  const auto echo = ws_echo_us();

  print_transfer("upload", "ours", o.upload);
  print_transfer("upload", "ssh_cat", s.upload);
  print_transfer("download", "ours", o.download);
  print_transfer("download", "ssh_cat", s.download);
  if (ack) std::printf("input_ack: %.1f us (median of %d)\n", *ack, kRoundTrips);
  if (echo) std::printf("ws_echo: %.1f us (median of %d)\n", *echo, kRoundTrips);
  print_ratio("upload_vs_ssh_cat", s.upload, o.upload);
  print_ratio("download_vs_ssh_cat", s.download, o.download);
  print_ratio("input_ack_vs_ws_echo", echo, ack);
  return o.upload && o.download && ack ? 0 : 1;
}
