// The upload and download engines against replies the input chooses, through
// a scripted call function. Checked: no file appears or changes outside the
// download directory, no ".part" file stays, and the directory changes only
// by one file whose digest is the one the host announced.
//
// Input: byte 0 bit 0 upload (else download), bit 1 a destination file
// exists; bytes 1-2 the length n of the content P, then P; then one reply
// per request: [kind, arg] (see reply_for).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "apk/sha256/sha256.hpp"
#include "support/fuzz_target.hpp"
#include "zivara/client/transfers.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace fuzz_transfer_replies {

namespace cl = wevi_zivara::client;
namespace ev = wevi_proto::event;
namespace fs = std::filesystem;

namespace {

struct Script {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
  std::vector<std::uint8_t> content;
  std::uint8_t next() { return pos < in.size() ? in[pos++] : 0; }
};

std::string hex_of(std::span<const std::uint8_t> b) {
  wevi_apk::sha256::Sha256 h;
  h.update(b);
  return std::move(h).finalize_hex();
}

const char* const kNames[] = {"dest", "../../escape", "a:b", "..", "/abs/dest", "x\x01y", "", " dest "};

wevi_proto::WrpRpcMessage reply_for(Script& s, const wevi_proto::WrpRpcRequest& req) {
  const std::uint8_t kind = s.next();
  const std::uint8_t arg = s.next();
  const auto& p = s.content;
  switch (kind % 7) {
    case 0: {
      const std::uint64_t total = (arg & 1) ? p.size() : (arg >> 1) * 37;
      return ev::DownloadReady{"t", kNames[(arg >> 4) & 7], total, (arg & 2) ? hex_of(p) : std::string(64, 'a')};
    }
    case 1: {
      // A slice of P where the request asked, or fuzz bytes, or not base64.
      std::uint64_t off = 0, len = 0;
      if (const auto* c = req.get<wevi_proto::request::DownloadFileChunk>()) {
        off = c->offset;
        len = c->length;
      }
      std::vector<std::uint8_t> data;
      if (arg & 1) {
        const auto from = std::min<std::uint64_t>(off, p.size());
        const auto n = std::min<std::uint64_t>(len + ((arg & 2) ? 3 : 0), p.size() - from);
        data.assign(p.begin() + static_cast<std::ptrdiff_t>(from), p.begin() + static_cast<std::ptrdiff_t>(from + n));
      } else {
        for (int i = 0; i < (arg >> 3); ++i) data.push_back(s.next());
      }
      std::string b64 = (arg & 4) && !(arg & 1) ? std::string("!!*") : wevi_zivara::ws::base64_encode(data);
      return ev::DownloadChunk{"t", off, (arg & 2) != 0, std::move(b64)};
    }
    case 2:
      return ev::UploadReady{"u", (arg & 1) != 0};
    case 3: {
      static const char* const kStatus[] = {"succeeded", "user_confirm_required", "failed", ""};
      return ev::InstallStatus{"u", "t", std::nullopt, kStatus[arg & 3], "detail"};
    }
    case 4:
      return ev::UploadAck{"u", arg};
    case 5:
      return ev::ActionOk{"x", "y"};
    default:
      return ev::Error{"code", "message"};
  }
}

asio::awaitable<cl::RpcReply> scripted(Script* s, wevi_proto::WrpRpcRequest req) {
  if (s->pos >= s->in.size()) co_return cl::RpcReply(std::unexpect, "zivara RPC timed out");
  co_return reply_for(*s, req);
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) {
      out[e.path().string()] = "<dir>";
      continue;
    }
    out[e.path().string()] = wevi_apk::sha256::sha256_file_hex(e.path()).value_or("?");
  }
  return out;
}

const fs::path& root() {
  static const fs::path r = [] {
    std::string pattern = (fs::temp_directory_path() / "fuzz-transfer-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return r;
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_transfer_replies)(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const fs::path base = root();
  const fs::path dl = base / "in" / "dl";
  std::error_code ec;
  fs::remove_all(base / "in", ec);
  fs::create_directories(dl);
  Script s{std::span<const std::uint8_t>(data, size), 3, {}};
  const std::size_t n = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
  s.content.assign(data + 3, data + 3 + n);
  s.pos = 3 + n;
  const bool upload = data[0] & 1;
  const fs::path src = base / "in" / "src.bin";
  {
    std::ofstream out(src, std::ios::binary);
    out.write(reinterpret_cast<const char*>(s.content.data()), static_cast<std::streamsize>(s.content.size()));
  }
  if (data[0] & 2) std::ofstream(dl / "dest") << "the file that was there";
  const auto before = snapshot(base);

  cl::CallFn call = [&s](wevi_proto::WrpRpcRequest r, std::uint64_t, cl::CallKinds) {
    return scripted(&s, std::move(r));
  };
  asio::io_context io;
  std::optional<std::string> downloaded;  // the path written, on success
  bool done = false;
  // The coroutine reads its captures through this closure, which therefore
  // outlives the run below.
  const auto download = [&]() -> asio::awaitable<void> {
    auto d = cl::run_download(call, cl::DownloadArgs{"t", "remote", dl.string(), std::nullopt, false, std::nullopt});
    auto r = co_await std::move(d);
    if (r) downloaded = r->local_path;
  };
  if (upload) {
    auto op = cl::run_upload(call, cl::UploadArgs{"t", src.string(), std::nullopt, std::nullopt, "file", false, false});
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr, auto) { done = true; });
  } else {
    asio::co_spawn(io, download(), [&](std::exception_ptr) { done = true; });
  }
  while (!done) io.run_one();

  auto after = snapshot(base);
  for (const auto& [path, digest] : after)
    if (path.ends_with(".part")) std::abort();
  // Everything outside the download directory, and every file there but the
  // one downloaded, is as it was.
  for (const auto& [path, digest] : before) {
    if (downloaded && path == *downloaded) continue;
    auto it = after.find(path);
    if (it == after.end() || it->second != digest) std::abort();
  }
  for (const auto& [path, digest] : after) {
    if (before.contains(path)) continue;
    if (!downloaded || path != *downloaded) std::abort();
  }
  if (downloaded) {
    if (fs::path(*downloaded).parent_path() != dl) std::abort();
    // Replaced only by a file whose digest was checked: it holds P when the
    // host announced P's digest (the other digest never matches).
    if (after.at(*downloaded) != hex_of(s.content)) std::abort();
  }
  return 0;
}

}  // namespace fuzz_transfer_replies
