#include "app/qr_login/scan.hpp"

#include <array>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "app/commands/connect/cloud_lease.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/dial.hpp"

namespace wevi_zivara_app_lib::qr_login {
namespace {

using asio::ip::tcp;
using wevi_zivara::rt::kAsTuple;

constexpr std::size_t kReplyReadBytes = 256;

asio::awaitable<bool> exchange(tcp::endpoint to, std::string request) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (co_await wevi_zivara::rt::connect_cloexec(socket, to)) co_return false;
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), kAsTuple);
  (void)written;
  if (wec) co_return false;
  std::array<char, kReplyReadBytes> buf{};
  auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), kAsTuple);
  std::error_code ignored;
  socket.close(ignored);
  if (rec || n == 0) co_return false;
  std::string_view got(buf.data(), n);
  std::string_view first = got.substr(0, got.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  const std::string line = wevi_proto::unicode::from_utf8_lossy(first);
  co_return line.find(" 200 ") != std::string::npos || line.find(" 204 ") != std::string::npos;
}

asio::awaitable<void> notify_cloud(std::string base, std::string token, std::string cloud_qr_id) {
  const auto cloud = wevi_zivara::cloud::CloudClient::create(base);
  auto call = cloud.qr_scan(token, cloud_qr_id);
  (void)co_await wevi_zivara::rt::with_timeout(std::move(call), kCloudScanLimit);
}

}  // namespace

asio::awaitable<bool> post_lan_json(std::string address, std::string path, std::string body_json,
                                    std::chrono::milliseconds limit) {
  // IP literals only: a name is never looked up.
  const auto to = wevi_zivara::ws::parse_socket_addr(address);
  if (!to) co_return false;
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + address +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_json.size()) +
                        "\r\nConnection: close\r\n\r\n" + body_json;
  auto run = exchange(*to, std::move(request));
  const auto accepted = co_await wevi_zivara::rt::with_timeout(std::move(run), limit);
  co_return accepted.value_or(false);
}

asio::awaitable<std::expected<ScannedQrLoginInfo, std::string>> scan_qr_login_from_mobile(
    std::shared_ptr<ZivaraAppState> state, std::string qr_text) {
  auto parsed = parse_qr_login_uri(qr_text, commands::official_cloud_api_base());
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  const AccountSessionView account =
      state->account.read([](const AccountSessionView& a) { return a; }).value_or(AccountSessionView{});
  if (!account.signed_in) co_return std::unexpected(std::string(kScanNeedsSignIn));
  const ScannedQrLoginInfo& info = parsed->info;

  // The bearer token goes to the account's own cloud only, never to one the
  // link names.
  if (info.cloud_qr_id && account.access_token) {
    const std::string base = commands::cloud_url_or(account.cloud_url, commands::official_cloud_api_base());
    // Named first: g++ 12 may destroy by-value arguments of a call inside a
    // co_await expression twice.
    auto notice = notify_cloud(base, *account.access_token, *info.cloud_qr_id);
    co_await std::move(notice);
  }

  if (!info.lan_addrs.empty() && !parsed->nonce.empty()) {
    const LanQrScanBody body{info.qr_id, parsed->nonce, account.email, account.display_name};
    const std::string json = wevi_proto::json::write_text(body);
    const std::size_t count = std::min(info.lan_addrs.size(), kMaxLanNotices);
    for (std::size_t i = 0; i < count; ++i) {
      auto notice = post_lan_json(info.lan_addrs[i], "/qr/scan", json, kLanScanLimit);
      if (co_await std::move(notice)) break;
    }
  }
  co_return std::move(parsed->info);
}

asio::awaitable<std::expected<void, std::string>> confirm_qr_login_from_mobile(std::shared_ptr<ZivaraAppState>,
                                                                               std::string, std::string,
                                                                               std::uint32_t) {
  co_return std::unexpected(std::string(kConfirmPhoneOnly));
}

}  // namespace wevi_zivara_app_lib::qr_login
