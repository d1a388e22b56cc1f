// What the QR sign-in tests share: raw loopback sockets, the QR image drawn
// with libqrencode and read back by zbarimg, a loopback listener that
// records what it accepts, and the desktop's state with the real dispatcher,
// the account and QR commands installed and the test cloud beside it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <png.h>
#include <qrencode.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/commands_account/account_test.hpp"
#include "app/qr_login/challenge.hpp"
#include "app/qr_login/link.hpp"
#include "app/qr_login/qr_commands.hpp"
#include "proto/unicode/utf8.hpp"
#include "proto/url/percent.hpp"
#include "support/ports.hpp"
#include "support/run_program.hpp"
#include "support/temp_files.hpp"

namespace wevi_test::qr {

using namespace wevi_test::account_commands;
namespace ql = wevi_zivara_app_lib::qr_login;
using wevi_test::dial_tcp;

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
// Everything the peer sends until it closes (or the 10 s receive limit).
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}
// One request on a fresh connection (from `from`, a loopback address): the whole reply ("" when the connect failed).
inline std::string http_exchange(std::uint16_t port, std::string_view request, const char* from = nullptr) {
  const int fd = dial_tcp(port, "127.0.0.1", from);
  if (fd < 0) return "";
  send_all(fd, request);
  std::string reply = read_all(fd);
  ::close(fd);
  return reply;
}
inline std::string post(std::string_view path, std::string_view body, std::string_view extra_headers = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
         std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}
// The listener's reply byte for byte.
inline std::string reply_text(int code, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
         "Access-Control-Allow-Methods: POST, OPTIONS\r\nAccess-Control-Allow-Headers: content-type\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// `text` drawn as a QR code by libqrencode (4 pixels a module, a quiet zone
// of 4 modules) into a PNG, and what zbarimg reads from it; none when it
// found no code.
inline std::optional<std::string> zbar_read_png(const std::string& path) {
  const auto r = wevi_test::run_program({"zbarimg", "--raw", "-q", "-Sbinary", path}, "");
  if (r.status != 0) return std::nullopt;
  std::string out = r.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
inline std::optional<std::string> qr_round_trip(const std::string& text) {
  QRcode* code = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                   0, QR_ECLEVEL_M);
  if (!code) return std::nullopt;
  constexpr int kScale = 4, kQuiet = 4;
  const int modules = code->width + 2 * kQuiet, side = modules * kScale;
  wevi_test::TempDir dir;
  const auto path = dir.file("qr.png");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> line(static_cast<std::size_t>(side));
  for (int y = 0; y < side; ++y) {
    const int r = y / kScale - kQuiet;
    for (int x = 0; x < side; ++x) {
      const int c = x / kScale - kQuiet;
      const bool dark =
          r >= 0 && c >= 0 && r < code->width && c < code->width && (code->data[r * code->width + c] & 1) != 0;
      line[static_cast<std::size_t>(x)] = dark ? 0 : 255;
    }
    png_write_row(png, line.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  QRcode_free(code);
  return zbar_read_png(path);
}

// A loopback listener that counts the connections it accepts, reads one
// request and answers it with `reply` (nothing at all when empty).
class RecordingListener {
 public:
  explicit RecordingListener(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stopping_) {
          if (c >= 0) ::close(c);
          return;
        }
        accepted_.fetch_add(1);
        char buf[4096];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0) {
          std::lock_guard lock(mutex_);
          requests_.emplace_back(buf, static_cast<std::size_t>(n));
        }
        if (!reply_.empty()) send_all(c, reply_);
        ::close(c);
      }
    });
  }
  ~RecordingListener() {
    stopping_ = true;
    (void)http_exchange(port_, "");  // wakes the accept
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The desktop: its state with the account and QR commands on the real
// dispatcher, the test cloud's key trusted.
class QrTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    if (HasFatalFailure()) return;
    wevi_zivara::cloud::set_trusted_cloud_authority_pubkey(cloud.authority_pubkey_hex());
    qr_env.account = env;
    // The link lists loopback, so the test sends nothing elsewhere.
    qr_env.lan_ips = [](std::uint16_t port) { return std::vector<std::string>{"127.0.0.1:" + std::to_string(port)}; };
    tune_qr(qr_env);
    ASSERT_TRUE(ql::install_qr_login_commands(stage.dispatcher(), qr_env));
  }
  void TearDown() override {
    if (stage.shared_state()) (void)ql::take_challenge(*stage.state().desktop_qr_challenge);
    AccountTest::TearDown();
  }
  virtual void tune_qr(ql::QrLoginEnv&) {}

  // A started challenge's view (cloud: the test cloud unless given).
  json start(json args = json::object()) {
    if (!args.contains("cloudUrl")) args["cloudUrl"] = cloud.base_url();
    return ok(stage.call("start_desktop_qr_login", args));
  }
  json poll(const std::string& id) { return ok(stage.call("poll_desktop_qr_login", {{"qrId", id}})); }
  // The link's query values, decoded.
  static std::map<std::string, std::string> link_values(const std::string& uri) {
    std::map<std::string, std::string> out;
    const auto q = uri.substr(uri.find('?') + 1);
    std::size_t at = 0;
    while (at <= q.size()) {
      const auto end = std::min(q.find('&', at), q.size());
      const auto piece = q.substr(at, end - at);
      const auto eq = piece.find('=');
      out[piece.substr(0, eq)] = wevi_proto::url::percent_decode(piece.substr(eq + 1));
      at = end + 1;
    }
    return out;
  }
  // The port of the challenge's listener (from its link's first address).
  static std::uint16_t port_of(const json& view) {
    const auto lan = link_values(view.at("qr_uri").get<std::string>()).at("lan");
    const auto first = lan.substr(0, lan.find(','));
    return static_cast<std::uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));
  }

  // A login for `device_id` and `key` (this desktop's when empty), its lease
  // signed by the test cloud unless `forged`.
  json login_for(std::string device_id = "", std::string key = "", bool expired = false) {
    if (device_id.empty()) device_id = stage.state().device_id;
    if (key.empty()) key = stage.state().host_pubkey_hex;
    if (!cloud.script({{"cmd", "sign_lease"},
                       {"public_key_hex", key},
                       {"user_id", "user-qr"},
                       {"device_id", device_id},
                       {"expired", expired}}))
      return json();
    return {
        {"user_id", "user-qr"},    {"email", "phone@example.test"}, {"display_name", "Phone User"},      {"avatar", ""},
        {"access_token", "at-qr"}, {"refresh_token", "rt-qr"},      {"lease", cloud.last_ack()["lease"]}};
  }
  static json confirm_body(const json& view, json login, std::string trust = "trusted", int idle = 30) {
    const auto v = link_values(view.at("qr_uri").get<std::string>());
    return {{"id", v.at("id")},          {"nonce", v.at("n")},        {"trust_mode", trust},
            {"idle_timeout_mins", idle}, {"login", std::move(login)}, {"cloud_url", nullptr}};
  }
  static json scan_body(const json& view, std::string email = "phone@example.test") {
    const auto v = link_values(view.at("qr_uri").get<std::string>());
    return {{"id", v.at("id")}, {"nonce", v.at("n")}, {"scanner_email", email}, {"scanner_name", "Phone"}};
  }

  ql::QrLoginEnv qr_env;
};

}  // namespace wevi_test::qr
