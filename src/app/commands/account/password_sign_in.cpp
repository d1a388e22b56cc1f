#include "app/commands/account/password_sign_in.hpp"

#include <algorithm>
#include <cctype>

#include "app/commands/account/activation.hpp"
#include "app/commands/connect/cloud_lease.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/vault/common.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using wevi_proto::cloud::CloudDeviceFields;
using wevi_proto::cloud::CloudLoginRequest;
using wevi_proto::cloud::CloudRegisterRequest;

enum class Mode { Login, Register, Lan };

// The password's buffer is wiped on every way out.
struct PasswordWipe {
  std::string& text;
  ~PasswordWipe() { wevi_zivara::vault::secure_zero(text); }
};

Mode mode_of(const std::optional<std::string>& mode) {
  if (!mode) return Mode::Login;
  std::string m(wevi_proto::unicode::trim_white_space(*mode));
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
  if (m == "register") return Mode::Register;
  if (m == "lan") return Mode::Lan;
  return Mode::Login;
}

std::string cloud_base_of(const std::optional<std::string>& url) {
  std::string_view t = url ? wevi_proto::unicode::trim_white_space(*url) : std::string_view();
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return t.empty() ? std::string(official_cloud_api_base()) : std::string(t);
}

std::size_t scalar_count(std::string_view text) {
  // Every byte that does not continue a UTF-8 sequence starts one scalar.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void fill_device(CloudDeviceFields& d, const ZivaraAppState& state) {
  d.device_id = state.device_id;
  d.device_name = resolve_local_device_name(state.data_dir);
  d.os_platform = "linux";
  d.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
  d.apk_flavor = wevi_proto::AndroidApkFlavor::Full;
  d.public_key_hex = state.host_pubkey_hex;
}

AccountSessionView lan_account(ZivaraAppState& state, const std::string& email) {
  const auto commit = account_commit_lock();
  state.account_generation.fetch_add(1);
  state.agent_host->set_bound_user_id(email);
  AccountSessionView view;
  view.signed_in = true;
  view.email = email;
  view.display_name = email.substr(0, email.find('@'));
  view.device_id = state.device_id;
  (void)state.account.with([&](AccountSessionView& a) { a = view; });
  persist_account_respecting_trust_mode(state.data_dir, view);
  return view;
}

}  // namespace

asio::awaitable<std::expected<AccountSessionView, std::string>> sign_in_ortelan_account_inner(
    std::shared_ptr<ZivaraAppState> state, PasswordSignIn args, AccountEnv env) {
  const std::string email(wevi_proto::unicode::trim_white_space(args.email));
  if (email.find('@') == std::string::npos || email.size() < 5) co_return std::unexpected(std::string(kBadEmail));
  const Mode mode = mode_of(args.mode);
  std::string password = args.password ? *args.password : std::string();
  if (args.password) wevi_zivara::vault::secure_zero(*args.password);
  const PasswordWipe wipe{password};
  if (mode == Mode::Lan) co_return lan_account(*state, email);
  const std::string base = cloud_base_of(args.cloud_url);
  if (mode == Mode::Register && scalar_count(password) < 6) co_return std::unexpected(std::string(kShortPassword));
  if (password.empty()) co_return std::unexpected(std::string(kPasswordRequired));
  // Checks done: from here on the password only travels in the request.

  const auto cloud = wevi_zivara::cloud::CloudClient::create(base);
  std::expected<wevi_proto::cloud::CloudLoginResponse, std::string> reply;
  if (mode == Mode::Register) {
    CloudRegisterRequest request;
    fill_device(request, *state);
    request.email = email;
    request.password = password;
    if (args.display_name)
      request.display_name = std::string(wevi_proto::unicode::trim_white_space(*args.display_name));
    auto call = cloud.register_account(request);
    reply = co_await std::move(call);
    wevi_zivara::vault::secure_zero(request.password.value);
  } else {
    CloudLoginRequest request;
    fill_device(request, *state);
    request.email = email;
    request.password = password;
    auto call = cloud.login(request);
    reply = co_await std::move(call);
    wevi_zivara::vault::secure_zero(request.password.value);
  }
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  Activation how;
  how.cloud_base = base;
  how.password_sign_in = true;
  co_return activate_logged_in_session(*state, std::move(*reply), how, env);
}

}  // namespace wevi_zivara_app_lib::commands
