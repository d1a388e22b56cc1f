// A small RFB 3.8 viewer for measuring VNC servers from outside: the handshake with security
// type None, a 32-bit true-colour pixel format of its own, SetEncodings Raw or ZRLE (then Raw),
// and incremental FramebufferUpdateRequests, one outstanding at a time as common viewers do.
// It keeps the whole framebuffer decoded (so any pixel can be probed), counts updates and the
// bytes the server sent after the handshake. Blocking socket, one thread; nothing of a real
// viewer beyond that (no input, no cut text, no pseudo-encodings asked for).
//
//   auto c = RfbClient::connect("127.0.0.1", port, RfbEncoding::zrle);   error text on failure
//   c->request(false);  c->read_update(deadline);  c->pixel(x, y)        0x00RRGGBB
//
// The caller keeps the address on loopback or runs this on a thread inside a test namespace.
// Links zlib (ZLIB::ZLIB).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace wevi_test::rfb {

enum class RfbEncoding { raw, zrle };

class RfbClient {
 public:
  using Clock = std::chrono::steady_clock;

  static std::expected<std::unique_ptr<RfbClient>, std::string> connect(
      const std::string& ip, std::uint16_t port, RfbEncoding encoding,
      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("socket: " + std::string(std::strerror(errno)));
    std::unique_ptr<RfbClient> c(new RfbClient(fd));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return std::unexpected("not an IPv4 address: " + ip);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      return std::unexpected("connect " + ip + ": " + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (auto r = c->handshake(Clock::now() + limit, encoding); !r) return std::unexpected(r.error());
    return c;
  }

  ~RfbClient() {
    ::close(fd_);
    if (inflating_) ::inflateEnd(&z_);
  }
  RfbClient(const RfbClient&) = delete;
  RfbClient& operator=(const RfbClient&) = delete;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::string& name() const { return name_; }
  // The decoded framebuffer's pixel as 0x00RRGGBB.
  std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const { return fb_[std::size_t{y} * width_ + x] & 0xFFFFFF; }
  std::uint64_t updates() const { return updates_; }
  std::uint64_t bytes() const { return received_; }  // from the server, after the handshake

  // Asks for the whole screen (incremental: only what changed since the last update).
  bool request(bool incremental) {
    std::array<std::uint8_t, 10> m{3, static_cast<std::uint8_t>(incremental ? 1 : 0)};
    put16(&m[6], static_cast<std::uint16_t>(width_));
    put16(&m[8], static_cast<std::uint16_t>(height_));
    return send_all(m.data(), m.size());
  }

  enum class Read { update, timeout, failed };
  // Reads server messages until one FramebufferUpdate has been decoded, or nothing started
  // before `deadline`; a message once started gets `kMessageLimit` to arrive whole.
  static constexpr std::chrono::seconds kMessageLimit{10};
  Read read_update(Clock::time_point until) {
    for (;;) {
      std::uint8_t type = 0;
      if (!wait_readable(until)) return failed_ ? Read::failed : Read::timeout;
      const auto deadline = Clock::now() + kMessageLimit;
      if (!read_exact(&type, 1, deadline)) return Read::failed;
      switch (type) {
        case 0:
          if (!read_framebuffer_update(deadline)) return Read::failed;
          ++updates_;
          return Read::update;
        case 1: {  // SetColourMapEntries: not for a true-colour format, skipped
          std::uint8_t h[5];
          if (!read_exact(h, 5, deadline) || !skip(std::size_t{get16(h + 3)} * 6, deadline)) return Read::failed;
          break;
        }
        case 2:  // Bell
          break;
        case 3: {  // ServerCutText
          std::uint8_t h[7];
          if (!read_exact(h, 7, deadline) || !skip(get32(h + 3), deadline)) return Read::failed;
          break;
        }
        default:
          error_ = "unknown server message " + std::to_string(type);
          return Read::failed;
      }
    }
  }
  const std::string& error() const { return error_; }

 private:
  explicit RfbClient(int fd) : fd_(fd) {}

  static void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
  }
  static void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
  }
  static std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
  static std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t{get16(p)} << 16 | get16(p + 2); }

  std::expected<void, std::string> handshake(Clock::time_point deadline, RfbEncoding encoding) {
    auto fail = [&](std::string what) { return std::unexpected(error_.empty() ? what : what + ": " + error_); };
    std::uint8_t version[12];
    if (!read_exact(version, 12, deadline)) return fail("no protocol version");
    if (std::memcmp(version, "RFB 003.", 8) != 0) return fail("not an RFB server");
    if (!send_all(reinterpret_cast<const std::uint8_t*>("RFB 003.008\n"), 12)) return fail("version not sent");
    std::uint8_t count = 0;
    if (!read_exact(&count, 1, deadline)) return fail("no security types");
    if (count == 0) return fail("server refused: " + read_reason(deadline));
    std::vector<std::uint8_t> types(count);
    if (!read_exact(types.data(), count, deadline)) return fail("security types cut short");
    if (std::find(types.begin(), types.end(), std::uint8_t{1}) == types.end())
      return fail("the server does not offer security type None");
    const std::uint8_t none = 1;
    std::uint8_t result[4];
    if (!send_all(&none, 1) || !read_exact(result, 4, deadline)) return fail("no security result");
    if (get32(result) != 0) return fail("security failed: " + read_reason(deadline));
    const std::uint8_t shared = 1;
    std::uint8_t init[24];
    if (!send_all(&shared, 1) || !read_exact(init, 24, deadline)) return fail("no server init");
    width_ = get16(init);
    height_ = get16(init + 2);
    std::string name(get32(init + 20), '\0');
    if (!read_exact(reinterpret_cast<std::uint8_t*>(name.data()), name.size(), deadline)) return fail("no name");
    name_ = std::move(name);
    fb_.assign(std::size_t{width_} * height_, 0);
    // 32 bits a pixel, depth 24, little-endian, true colour: red at bit 16, green 8, blue 0.
    std::array<std::uint8_t, 20> format{0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0};
    std::vector<std::uint8_t> encodings{2, 0, 0, 0};
    auto add = [&](std::int32_t e) {
      encodings.resize(encodings.size() + 4);
      put32(&encodings[encodings.size() - 4], static_cast<std::uint32_t>(e));
    };
    if (encoding == RfbEncoding::zrle) add(16);
    add(0);
    put16(&encodings[2], static_cast<std::uint16_t>((encodings.size() - 4) / 4));
    if (!send_all(format.data(), format.size()) || !send_all(encodings.data(), encodings.size()))
      return fail("pixel format or encodings not sent");
    received_ = 0;
    return {};
  }

  std::string read_reason(Clock::time_point deadline) {
    std::uint8_t n[4];
    if (!read_exact(n, 4, deadline)) return "(no reason)";
    std::string text(std::min<std::uint32_t>(get32(n), 4096), '\0');
    if (!read_exact(reinterpret_cast<std::uint8_t*>(text.data()), text.size(), deadline)) return "(reason cut short)";
    return text;
  }

  bool read_framebuffer_update(Clock::time_point deadline) {
    std::uint8_t h[3];
    if (!read_exact(h, 3, deadline)) return false;
    const unsigned rects = get16(h + 1);
    for (unsigned i = 0; i < rects; ++i) {
      std::uint8_t r[12];
      if (!read_exact(r, 12, deadline)) return false;
      const std::uint32_t x = get16(r), y = get16(r + 2), w = get16(r + 4), hgt = get16(r + 6);
      const auto enc = static_cast<std::int32_t>(get32(r + 8));
      if (enc == -224) break;  // LastRect
      if (x + w > width_ || y + hgt > height_) {
        error_ = "rectangle outside the screen";
        return false;
      }
      if (enc == 0 && !read_raw(x, y, w, hgt, deadline)) return false;
      if (enc == 16 && !read_zrle(x, y, w, hgt, deadline)) return false;
      if (enc != 0 && enc != 16) {
        error_ = "encoding not asked for: " + std::to_string(enc);
        return false;
      }
    }
    return true;
  }

  bool read_raw(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, Clock::time_point deadline) {
    std::vector<std::uint8_t> row(std::size_t{w} * 4);
    for (std::uint32_t j = 0; j < h; ++j) {
      if (!read_exact(row.data(), row.size(), deadline)) return false;
      std::memcpy(&fb_[std::size_t{y + j} * width_ + x], row.data(), row.size());  // little-endian host
    }
    return true;
  }

  // ZRLE: one zlib stream for the whole connection; 64x64 tiles of 3-byte pixels (B, G, R).
  bool read_zrle(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, Clock::time_point deadline) {
    std::uint8_t n[4];
    if (!read_exact(n, 4, deadline)) return false;
    std::vector<std::uint8_t> packed(get32(n));
    if (!read_exact(packed.data(), packed.size(), deadline)) return false;
    if (!inflating_) {
      if (::inflateInit(&z_) != Z_OK) return bad("inflateInit failed");
      inflating_ = true;
    }
    plain_.clear();
    z_.next_in = packed.data();
    z_.avail_in = static_cast<uInt>(packed.size());
    std::uint8_t chunk[65536];
    for (;;) {
      z_.next_out = chunk;
      z_.avail_out = sizeof chunk;
      const int rc = ::inflate(&z_, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return bad("ZRLE data does not inflate");
      const std::size_t produced = sizeof chunk - z_.avail_out;
      plain_.insert(plain_.end(), chunk, chunk + produced);
      if ((z_.avail_out != 0 && z_.avail_in == 0) || (rc == Z_BUF_ERROR && produced == 0)) break;
    }
    std::size_t at = 0;
    auto take = [&](std::size_t k) -> const std::uint8_t* {
      if (plain_.size() - at < k) return nullptr;
      at += k;
      return plain_.data() + at - k;
    };
    auto cpixel = [](const std::uint8_t* p) { return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]; };
    for (std::uint32_t ty = y; ty < y + h; ty += 64)
      for (std::uint32_t tx = x; tx < x + w; tx += 64) {
        const std::uint32_t tw = std::min<std::uint32_t>(64, x + w - tx), th = std::min<std::uint32_t>(64, y + h - ty);
        const std::uint8_t* sub = take(1);
        if (sub == nullptr) return bad("ZRLE tile cut short");
        auto at_px = [&](std::uint32_t i) -> std::uint32_t& {
          return fb_[std::size_t{ty + i / tw} * width_ + tx + i % tw];
        };
        const std::uint32_t count = tw * th;
        const unsigned s = *sub;
        if (s == 0) {
          for (std::uint32_t i = 0; i < count; ++i) {
            const auto* p = take(3);
            if (p == nullptr) return bad("raw tile cut short");
            at_px(i) = cpixel(p);
          }
        } else if (s == 1) {
          const auto* p = take(3);
          if (p == nullptr) return bad("solid tile cut short");
          for (std::uint32_t i = 0; i < count; ++i) at_px(i) = cpixel(p);
        } else if (s <= 16) {
          std::array<std::uint32_t, 16> palette{};
          for (unsigned k = 0; k < s; ++k) {
            const auto* p = take(3);
            if (p == nullptr) return bad("palette cut short");
            palette[k] = cpixel(p);
          }
          const unsigned bits = s == 2 ? 1 : s <= 4 ? 2 : 4;
          const std::uint32_t row_bytes = (tw * bits + 7) / 8;
          for (std::uint32_t j = 0; j < th; ++j) {
            const auto* row = take(row_bytes);
            if (row == nullptr) return bad("packed tile cut short");
            for (std::uint32_t i = 0; i < tw; ++i) {
              const std::uint32_t bit = i * bits;
              const unsigned v = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
              at_px(j * tw + i) = palette[v];
            }
          }
        } else if (s == 128 || s >= 130) {
          std::vector<std::uint32_t> palette;
          for (unsigned k = 0; s >= 130 && k < s - 128; ++k) {
            const auto* p = take(3);
            if (p == nullptr) return bad("RLE palette cut short");
            palette.push_back(cpixel(p));
          }
          for (std::uint32_t i = 0; i < count;) {
            std::uint32_t colour = 0, run = 1;
            bool long_run = s == 128;
            if (s == 128) {
              const auto* p = take(3);
              if (p == nullptr) return bad("RLE tile cut short");
              colour = cpixel(p);
            } else {
              const auto* idx = take(1);
              if (idx == nullptr || (*idx & 127) >= palette.size()) return bad("RLE palette index");
              colour = palette[*idx & 127];
              long_run = (*idx & 128) != 0;
            }
            if (long_run) {
              for (;;) {
                const auto* b = take(1);
                if (b == nullptr) return bad("RLE run cut short");
                run += *b;
                if (*b != 255) break;
              }
            }
            if (run > count - i) return bad("RLE run past the tile");
            for (std::uint32_t k = 0; k < run; ++k) at_px(i++) = colour;
          }
        } else {
          return bad("ZRLE subencoding " + std::to_string(s));
        }
      }
    return true;
  }

  bool bad(std::string what) {
    error_ = std::move(what);
    failed_ = true;
    return false;
  }

  bool send_all(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (k <= 0) return bad("send: " + std::string(std::strerror(errno)));
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }

  // True when bytes are buffered or arrive before the deadline.
  bool wait_readable(Clock::time_point deadline) {
    if (begin_ < end_) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left, 0)));
    if (r < 0) bad("poll: " + std::string(std::strerror(errno)));
    return r > 0;
  }

  bool read_exact(std::uint8_t* out, std::size_t n, Clock::time_point deadline) {
    while (n > 0) {
      if (begin_ == end_) {
        if (!wait_readable(deadline)) return bad(failed_ ? error_ : "timed out");
        const ssize_t k = ::recv(fd_, buf_.data(), buf_.size(), 0);
        if (k <= 0)
          return bad(k == 0 ? "the server closed the connection" : "recv: " + std::string(std::strerror(errno)));
        begin_ = 0;
        end_ = static_cast<std::size_t>(k);
        received_ += static_cast<std::uint64_t>(k);
      }
      const std::size_t k = std::min(n, end_ - begin_);
      std::memcpy(out, buf_.data() + begin_, k);
      begin_ += k;
      out += k;
      n -= k;
    }
    return true;
  }

  bool skip(std::size_t n, Clock::time_point deadline) {
    std::uint8_t sink[4096];
    while (n > 0) {
      const std::size_t k = std::min(n, sizeof sink);
      if (!read_exact(sink, k, deadline)) return false;
      n -= k;
    }
    return true;
  }

  int fd_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(std::size_t{1} << 20);
  std::size_t begin_ = 0, end_ = 0;
  std::uint64_t received_ = 0, updates_ = 0;
  std::uint32_t width_ = 0, height_ = 0;
  std::string name_, error_;
  bool failed_ = false;
  std::vector<std::uint32_t> fb_;
  z_stream z_{};
  bool inflating_ = false;
  std::vector<std::uint8_t> plain_;
};

}  // namespace wevi_test::rfb
