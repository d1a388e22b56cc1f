// Entry and dispatch, and the in-process sign-in: enrolment token, password or QR code.
#include <variant>

#include "app/mcp/block_on.hpp"
#include "cli/args/cli.hpp"
#include "cli/auth/flows.hpp"
#include "cli/auth/password.hpp"
#include "cli/auth/qr/qr.hpp"
#include "cli/runner/steps.hpp"
#include "proto/account/control_origin.hpp"
#include "proto/cloud/private_node.hpp"
#include "proto/url/percent.hpp"
#include "zivara/cloud/client/checked_session.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/plain_http.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/common.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_cli::auth {

namespace fs = std::filesystem;
namespace cloud = wevi_zivara::cloud;
namespace pc = wevi_proto::cloud;
using runner::display_text;
using runner::print_line;

AuthSettings::AuthSettings() : default_cloud_base(pc::BUILTIN_PUBLIC_API_BASE) {}

AuthContext AuthContext::for_process(fs::path data_dir) {
  AuthContext ctx;
  ctx.data_dir = std::move(data_dir);
  ctx.agent_search = AgentSearch::for_this_process(ctx.env);
  return ctx;
}

namespace detail {

namespace {

// What every in-process sign-in sends and shows about this computer.
struct SignInContext {
  std::string cloud_base;
  std::string device_id;
  std::string device_name;
  bool name_given = false;  // `--name`: this computer's name from now on
  std::string public_key_hex;
  cloud::CloudClient client;

  template <class Request>
  void describe(Request& r) const {
    r.device_id = device_id;
    r.device_name = device_name;
    r.os_platform = "linux";
    r.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
    r.public_key_hex = public_key_hex;
  }
};

bool runs_headless(const EnvLookup& env) {
  return env("USER") == std::optional<std::string>("root") || env("SUDO_USER").has_value() ||
         (!env("DISPLAY") && !env("WAYLAND_DISPLAY"));
}

std::string cloud_base_of(const AuthContext& ctx, const std::optional<std::string>& cloud_url) {
  std::string_view base = cloud_url ? args::trim(*cloud_url) : std::string_view();
  while (base.ends_with('/')) base.remove_suffix(1);
  return base.empty() ? ctx.settings.default_cloud_base : std::string(base);
}

std::string device_name_of(const std::optional<std::string>& name) {
  if (name) {
    const auto cut = first_chars(args::trim(*name), kMaxHostNameChars);
    if (!cut.empty()) return std::string(cut);
  }
  return detect_cli_hostname();
}

// A failure text with every occurrence of a secret of four or more bytes masked, in case
// a cloud's message repeats what it was sent.
std::string without_secret(std::string text, std::string_view secret) {
  if (secret.size() < 4) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "<redacted>");
  return text;
}

int fail(const AuthContext& ctx, std::string_view text) {
  print_line(ctx.err, "error: " + std::string(text));
  return 1;
}

using KeyReply = std::expected<std::string, std::string>;

// A sign-in's request and the cloud's authority key, asked at once: the key does not
// depend on the sign-in, and asked after it, it would cost a round trip of its own.
template <class Reply>
asio::awaitable<std::pair<Reply, KeyReply>> with_authority_key(const SignInContext& s, asio::awaitable<Reply> request) {
  using namespace wevi_zivara::rt::race_operators;
  auto [reply, key] = co_await (std::move(request) && s.client.fetch_authority_pubkey());
  co_return std::pair{std::move(reply), std::move(key)};
}

// Stores the granted session under the base this sign-in was given (not one the client
// resolved from it), together with the authority key its lease verifies under (`key`,
// the cloud's answer), which every later user of the session checks it with; the lease's
// e-mail, or why nothing was stored.
std::expected<std::string, std::string> store_session(const AuthContext& ctx, const SignInContext& s,
                                                      const pc::CloudLoginResponse& login, KeyReply key) {
  const cloud::PersistedCloudSession session{s.cloud_base, login.access_token, login.refresh_token, login.lease};
  auto stored = cloud::store_checked_session(ctx.data_dir, session, std::move(key), cloud::now_epoch_ms());
  if (!stored) return std::unexpected(display_text(stored.error()));
  // The name this device has in the account is the one it hosts and registers under too
  // (the window and the command line's own host read it).
  if (s.name_given)
    if (auto named = wevi_zivara::vault::atomic_write_bytes(
            ctx.data_dir / wevi_zivara_app_lib::mcp::embedded_cli::backend::kDeviceNameFileName,
            wevi_zivara::vault::as_bytes(s.device_name));
        !named)
      print_line(ctx.err, "warning: the device name was not kept: " + display_text(named.error()));
  return login.lease.email;
}

std::string signed_in_line(const SignInContext& s, const std::string& email) {
  return "[OK] Signed in Wevi CLI (" + s.device_name + " \xC2\xB7 " + s.device_id + ") as " + display_text(email) + ".";
}

asio::awaitable<int> enroll_with_token(AuthContext& ctx, SignInContext& s, std::string token, bool json) {
  pc::CloudDeviceEnrollRedeemRequest request;
  request.enroll_token = std::move(token);
  s.describe(request);
  auto [reply, key] = co_await with_authority_key(s, s.client.redeem_device_enroll_token(request));
  std::string secret = std::move(request.enroll_token.value);
  if (!reply) {
    const int status = fail(ctx, without_secret(reply.error(), secret));
    wevi_zivara::vault::secure_zero(secret);
    co_return status;
  }
  wevi_zivara::vault::secure_zero(secret);
  auto email = store_session(ctx, s, reply->login, std::move(key));
  if (!email) co_return fail(ctx, email.error());
  if (json) {
    print_line(ctx.out, runner::compact_json({{"device_id", s.device_id}, {"email", *email}, {"ok", true}}));
  } else {
    print_line(ctx.out, signed_in_line(s, *email));
  }
  co_return 0;
}

asio::awaitable<int> sign_in_with_password(AuthContext& ctx, SignInContext& s, std::string email, bool password_stdin) {
  if (!password_stdin) {
    const std::string prompt = "Enter Wevi Cloud password for " + email + ": ";
    std::fwrite(prompt.data(), 1, prompt.size(), ctx.err);
    std::fflush(ctx.err);
  }
  auto line = read_secret_line(ctx.input_fd);
  if (!line) co_return fail(ctx, "failed reading password: " + line.error());
  pc::CloudLoginRequest request;
  request.email = std::move(email);
  request.password = std::move(*line);
  s.describe(request);
  auto [reply, key] = co_await with_authority_key(s, s.client.login(request));
  std::string secret = std::move(request.password.value);
  if (!reply) {
    const int status = fail(ctx, without_secret(reply.error(), secret));
    wevi_zivara::vault::secure_zero(secret);
    co_return status;
  }
  wevi_zivara::vault::secure_zero(secret);
  auto stored = store_session(ctx, s, *reply, std::move(key));
  if (!stored) co_return fail(ctx, stored.error());
  print_line(ctx.out, signed_in_line(s, *stored));
  co_return 0;
}

std::string pairing_link(const SignInContext& s, const std::string& qr_id, const std::string& nonce) {
  using wevi_proto::url::percent_encode;
  return "weviremote://qrlogin?v=1&id=" + percent_encode(qr_id) + "&n=" + percent_encode(nonce) +
         "&dev=" + percent_encode(s.device_id) + "&name=" + percent_encode(s.device_name) +
         "&os=" + percent_encode("linux") + "&pk=" + percent_encode(s.public_key_hex) +
         "&lan=&cid=" + percent_encode(qr_id) + "&cloud=" + percent_encode(s.cloud_base);
}

void show_challenge(const AuthContext& ctx, const SignInContext& s, const std::string& link, const std::string& sas) {
  std::string rule;
  for (int i = 0; i < 68; ++i) rule += "\xE2\x94\x80";
  std::string text = "\xE2\x95\xAD" + rule + "\xE2\x95\xAE\n";
  text += "\xE2\x94\x82  Wevi CLI Zero-Password QR Code Sign-In" + std::string(28, ' ') + "\xE2\x94\x82\n";
  text += "\xE2\x95\xB0" + rule + "\xE2\x95\xAF\n";
  text += "  Device Name : " + s.device_name + "\n";
  text += "  Device ID   : " + s.device_id + " (Peer ID: " + pc::derive_peer_code(s.device_id) + ")\n";
  text += "  SAS Code    : " + sas.substr(0, 3) + "-" + sas.substr(3) + "\n";
  text += "  Pairing URI : " + link + "\n";
  if (const auto qr = render_cli_qr_half_blocks(link)) text += "\n" + *qr + "\n";
  text += "\nOpen Wevi Zivara on your signed-in phone or PC -> Scan QR / Paste Pairing URI to authorize (valid 3m)...";
  print_line(ctx.out, text);
}

asio::awaitable<int> sign_in_with_qr(AuthContext& ctx, SignInContext& s) {
  pc::CloudQrCreateRequest request;
  s.describe(request);
  auto created = co_await s.client.qr_create(request);
  if (!created) co_return fail(ctx, created.error());
  const std::string nonce = wevi_zivara::vault::random_uuid_hex();
  const std::string link = pairing_link(s, created->qr_id, nonce);
  show_challenge(ctx, s, link, compute_cli_sas_code_6(s.public_key_hex, created->qr_id));

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + ctx.settings.qr_lifetime;
  bool scan_announced = false;
  while (Clock::now() < deadline) {
    co_await wevi_zivara::rt::sleep_for(ctx.settings.qr_poll_pause);
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto poll = s.client.qr_status(created->qr_id, created->secret.value);
    auto raced = co_await wevi_zivara::rt::with_timeout(std::move(poll), left);
    if (!raced) break;      // the challenge ran out while the cloud was asked
    if (!*raced) continue;  // a failed poll is dropped
    const pc::CloudQrStatusResponse& status = **raced;
    if (status.status == "scanned" && !scan_announced) {
      print_line(ctx.out, "  [Scanned] " + display_text(status.scanner_email.value_or("authorized device")) +
                              " \xE2\x80\x94 please tap Confirm on your device...");
      scan_announced = true;
    }
    if (status.login) {
      auto email = store_session(ctx, s, *status.login, co_await s.client.fetch_authority_pubkey());
      if (!email) co_return fail(ctx, email.error());
      print_line(ctx.out, "  [Confirmed] Signed in Wevi CLI (" + s.device_name + ") as " + display_text(*email) +
                              ". Run 'wevi-remote remote devices' to list hosts!");
      co_return 0;
    }
    if (status.status == "expired") break;
  }
  co_return fail(ctx, "QR sign-in challenge expired; re-run 'wevi-remote login'");
}

asio::awaitable<int> sign_in_here(AuthContext& ctx, const args::auth::Login& login) {
  std::string base = cloud_base_of(ctx, login.cloud_url);
  // Every way sends a secret or receives the session's tokens: none over plain http to
  // another machine.
  if (const auto refusal = cloud::plain_http_sign_in_refusal(base)) co_return fail(ctx, *refusal);
  std::string device_id = load_or_create_cli_device_id(ctx.data_dir);
  std::string device_name = device_name_of(login.name);
  const bool name_given = login.name && !args::trim(*login.name).empty();
  auto keys = wevi_zivara::e2ee::HostIdentityKeypair::load_or_generate(ctx.data_dir);
  if (!keys) co_return fail(ctx, keys.error());
  auto client = cloud::CloudClient::create(base);
  SignInContext s{std::move(base), std::move(device_id),   std::move(device_name),
                  name_given,      keys->public_key_hex(), std::move(client)};
  if (login.token && !args::trim(*login.token).empty()) {
    const int status = co_await enroll_with_token(ctx, s, std::string(args::trim(*login.token)), login.json);
    co_return status;
  }
  if (login.email && !args::trim(*login.email).empty()) {
    const int status =
        co_await sign_in_with_password(ctx, s, std::string(args::trim(*login.email)), login.password_stdin);
    co_return status;
  }
  const int status = co_await sign_in_with_qr(ctx, s);
  co_return status;
}

}  // namespace

asio::awaitable<int> sign_in(AuthContext& ctx, const args::auth::Login& login) {
  if (!login.controller_only && (login.agent || runs_headless(ctx.env)))
    if (const auto agent = find_sibling_agent_binary(ctx.agent_search)) {
      const int status = co_await agent_sign_in(ctx, *agent, login);
      co_return status;
    }
  const int status = co_await sign_in_here(ctx, login);
  co_return status;
}

}  // namespace detail

asio::awaitable<int> run_auth_command(AuthContext ctx, args::AuthCommand command) {
  if (std::holds_alternative<args::auth::Help>(command)) {
    const std::string_view words[] = {"auth"};
    print_line(ctx.out, args::help_text(words, args::kDefaultProgramName));
    co_return 0;
  }
  if (const auto* logout = std::get_if<args::auth::Logout>(&command)) co_return detail::sign_out(ctx, *logout);
  const auto& login = std::get<args::auth::Login>(command);
  if (login.status) co_return detail::report_status(ctx, login.json);
  const int status = co_await detail::sign_in(ctx, login);
  co_return status;
}

int run_auth(AuthContext ctx, args::AuthCommand command, const asio::any_io_executor& ex) {
  return wevi_zivara_app_lib::mcp::block_on(ex, run_auth_command(std::move(ctx), std::move(command)));
}

}  // namespace wevi_cli::auth
