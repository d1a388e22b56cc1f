#include "app/agent_host/backend.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include "app/desktop_host/desktop.hpp"
#include "proto/diag/trace.hpp"
#include "proto/target/trust_records.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/discovery/responder.hpp"
#include "zivara/e2ee/channel_binding.hpp"
#include "zivara/pty/mux.hpp"
#include "zivara/pty/session_manager.hpp"
#include "zivara/server/guard.hpp"
#include "zivara/server/welcome.hpp"
#include "zivara/trust_stores/security_audit.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/data_dir.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/vault/pin/sealed_pin.hpp"

namespace wevi_zivara_app_lib::agent_host {

namespace uni = wevi_proto::unicode;
namespace vault = wevi_zivara::vault;

// Runs functions after a delay on one thread of its own (approval expiry,
// housekeeping). The thread keeps its own share of the queue, so the last
// owner of the backend may let go from inside a task: the thread then ends
// by itself without touching the destroyed object.
class DelayedTasks {
 public:
  DelayedTasks() : state_(std::make_shared<State>()) {
    thread_ = std::thread([s = state_] { run(*s); });
  }
  ~DelayedTasks() {
    {
      std::lock_guard lock(state_->mutex);
      state_->stop = true;
    }
    state_->cv.notify_all();
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  void after(std::chrono::milliseconds delay, std::function<void()> fn) {
    {
      std::lock_guard lock(state_->mutex);
      state_->tasks.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks;
    bool stop = false;
  };
  static void run(State& s) {
    std::unique_lock lock(s.mutex);
    while (!s.stop) {
      if (s.tasks.empty()) {
        s.cv.wait(lock);
        continue;
      }
      auto first = s.tasks.begin();
      if (s.cv.wait_until(lock, first->first) != std::cv_status::timeout) continue;
      std::function<void()> fn = std::move(s.tasks.begin()->second);
      s.tasks.erase(s.tasks.begin());
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
    s.tasks.clear();  // their captures go on this thread, the queue stays valid
  }
  std::shared_ptr<State> state_;
  std::thread thread_;
};

namespace {

bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a == b || a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ea, eb;
  const auto ca = std::filesystem::canonical(a, ea);
  const auto cb = std::filesystem::canonical(b, eb);
  return (ea ? a : ca) == (eb ? b : cb);
}

std::optional<std::string> read_file_text(const std::filesystem::path& p) {
  return wevi_zivara::vault::read_whole_text(p);
}

void warn(std::string_view message, std::optional<std::string_view> error = std::nullopt) {
  using wevi_proto::diag::TraceLevel;
  if (error)
    wevi_proto::diag::trace_event(TraceLevel::Warn, kAgentHostLogTarget, {{"message", message}, {"error", *error}});
  else
    wevi_proto::diag::trace_event(TraceLevel::Warn, kAgentHostLogTarget, {{"message", message}});
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

wevi_zivara::pty::PtyHost process_pty_host() {
  wevi_zivara::pty::PtyHost host;
  host.env = wevi_zivara::pty::ProcessEnv::current();
  host.mux = &wevi_zivara::pty::process_mux_probe();
  return host;
}

bool equal_secret(std::string_view a, std::string_view b) {
  return vault::constant_time_equal(vault::as_bytes(a), vault::as_bytes(b));
}

}  // namespace

std::optional<std::string> validate_host_permissions(std::string_view host_os, bool screen, bool input) {
  std::vector<std::string_view> items;
  if (host_os == "linux") {
    if (!screen) items.push_back("屏幕采集权限（X11 libX11 或 Wayland grim）");
    if (!input)
      items.push_back(
          "键鼠控制权限（执行 sudo usermod -aG input $USER 重新登录授权 /dev/uinput，或安装 libxtst6 / ydotool）");
  } else if (host_os == "macos") {
    if (!screen) items.push_back("屏幕录制权限");
    if (!input) items.push_back("辅助功能控键");
  } else if (host_os == "android") {
    if (!screen) items.push_back("录屏权限");
    if (!input) items.push_back("无障碍触控");
  } else if (host_os == "ios") {
    if (!screen) items.push_back("ReplayKit 屏幕共享权限");
  }
  if (items.empty()) return std::nullopt;
  std::string out = "开启本机被控前请先完成授权：";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += "、";
    out += items[i];
  }
  return out;
}

LocalAgentHostBackend::LocalAgentHostBackend(std::string host_id, std::string host_os,
                                             std::filesystem::path staging_dir, std::filesystem::path state_dir,
                                             AgentHostOptions options)
    : env_override_(options.env),
      host_id_(std::move(host_id)),
      host_os_(std::move(host_os)),
      staging_dir_(std::move(staging_dir)),
      state_dir_(std::move(state_dir)),
      settings_path_(state_dir_ / kSecuritySettingsFileName),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &wevi_zivara::rt::system_clock()),
      pty_host_(options_.pty_host ? *options_.pty_host : process_pty_host()),
      timers_(std::make_unique<DelayedTasks>()) {
  responder_ = std::make_unique<wevi_zivara::discovery::LanDiscoveryResponderSlot>();
  (void)apps_.with([](auto& a) { a = initial_app_entries(); });
}

LocalAgentHostBackend::~LocalAgentHostBackend() = default;

std::shared_ptr<LocalAgentHostBackend> LocalAgentHostBackend::create(
    std::string host_id, std::string default_device_name, std::string host_os, std::filesystem::path staging_dir,
    std::optional<std::string> bound_user_id, AgentHostOptions options) {
  // Private, under the data directory's rule: pushed files and packages wait
  // here. A folder that breaks the rule is kept out of every upload.
  auto staging_ok = vault::create_data_dir_folder(staging_dir.parent_path(), staging_dir.filename(), ::geteuid());
  if (!staging_ok) warn("staging folder refused; uploads are refused until it is mended", staging_ok.error());
  const HostEnv env = options.env ? *options.env : HostEnv::from_process();
  std::filesystem::path state_dir = staging_dir.parent_path();
  const std::filesystem::path temp = env.raw("TMPDIR").value_or("/tmp");
  if (state_dir.empty() || same_dir(state_dir, temp)) state_dir = staging_dir;

  std::shared_ptr<LocalAgentHostBackend> b(new LocalAgentHostBackend(
      std::move(host_id), std::move(host_os), std::move(staging_dir), state_dir, std::move(options)));
  if (!staging_ok) b->staging_refusal_ = staging_ok.error();
  PersistedHostSecuritySettings record;
  if (auto text = read_file_text(b->settings_path_))
    if (auto parsed = read_persisted_settings(*text)) record = std::move(*parsed);
  record.filesystem_scope = normalize_host_filesystem_scope(record.filesystem_scope, b->host_os_);

  std::optional<std::string> pin;
  const std::string stored(uni::trim_white_space(record.security_pin.value_or("")));
  if (!stored.empty()) {
    auto opened = vault::open_pin(state_dir, stored);
    if (!opened) {
      warn("failed to decrypt host_security.json security_pin; clearing unreadable entry", opened.error());
    } else if (!opened->pin.empty()) {
      pin = opened->pin;
      if (opened->legacy) {
        if (auto sealed = vault::seal_pin(state_dir, opened->pin)) {
          PersistedHostSecuritySettings migrated = record;
          migrated.security_pin = *sealed;
          std::lock_guard lock(b->persist_mutex_);
          // Without the lock the file keeps its plain PIN, and the next start migrates it.
          (void)vault::with_migrate_lock(state_dir, [&] { b->write_settings_locked(migrated); });
        }
      }
      vault::secure_zero(opened->pin);
    }
  }
  if (auto id = wevi_zivara::e2ee::HostIdentityKeypair::load_or_generate(state_dir)) {
    b->host_identity_.emplace(std::move(*id));
  } else if (auto eph = wevi_zivara::e2ee::ControllerIdentityKeypair::generate_ephemeral()) {
    b->host_identity_.emplace(eph->keys());
  }
  if (auto v = wevi_zivara::e2ee::TrustedControllerVault::load_or_create(state_dir))
    b->trusted_ = std::make_unique<wevi_zivara::e2ee::TrustedControllerVault>(std::move(*v));
  else
    b->trusted_ = std::make_unique<wevi_zivara::e2ee::TrustedControllerVault>(
        wevi_zivara::e2ee::TrustedControllerVault::in_memory());

  const std::optional<std::string> custom = sanitize_custom_device_name(record.custom_device_name);
  (void)b->host_name_.with([&](std::string& n) { n = custom.value_or(default_device_name); });
  (void)b->custom_name_.with([&](auto& n) { n = record.custom_device_name; });
  (void)b->bound_user_id_.with([&](auto& u) { u = std::move(bound_user_id); });
  (void)b->static_pin_.with([&](auto& p) { p = std::move(pin); });
  (void)b->filesystem_scope_.with([&](std::string& s) { s = record.filesystem_scope; });
  (void)b->dynamic_token_.with([&](DynamicTokenState& t) { t = DynamicTokenState::fresh(b->now_ms()); });
  b->dynamic_token_enabled = record.dynamic_token_enabled;
  b->manual_approval_enabled = record.manual_approval_enabled;
  b->require_verify_for_same_account = record.require_verify_for_same_account;
  b->hosting_remembered = record.hosting_remembered;
  b->remember_hosting_state = record.remember_hosting_state;
  b->close_to_tray = record.close_to_tray;
  b->silent_autostart = record.silent_autostart;
  b->allow_zivara_terminal = record.allow_zivara_terminal;
  b->mcp_allowed = record.mcp_allowed;
  b->mcp_allow_terminal_exec = record.mcp_allow_terminal_exec;
  b->mcp_allow_file_read = record.mcp_allow_file_read;
  b->mcp_allow_file_write = record.mcp_allow_file_write;
  b->mcp_allow_screen_capture = record.mcp_allow_screen_capture;
  b->mcp_allow_gui_input = record.mcp_allow_gui_input;
  b->pty_manager_ = wevi_zivara::pty::PtySessionManager::with_mux_dir(b->pty_host_, state_dir / "wevi-mux");
  return b;
}

void LocalAgentHostBackend::attach_app_hooks(std::shared_ptr<AgentHostHooks> hooks) {
  (void)app_hooks_.with([&](auto& h) { h = std::move(hooks); });
}

std::shared_ptr<AgentHostHooks> LocalAgentHostBackend::hooks() {
  return app_hooks_.read([](const auto& h) { return h; }).value_or(nullptr);
}

HostEnv LocalAgentHostBackend::current_env() { return env_override_ ? *env_override_ : HostEnv::from_process(); }

bool LocalAgentHostBackend::is_desktop_os() const {
  return host_os_ == "windows" || host_os_ == "macos" || host_os_ == "linux";
}

desktop_host::platform::LinuxDesktop& LocalAgentHostBackend::desktop() {
  return options_.desktop ? *options_.desktop : desktop_host::platform::process_desktop();
}

std::string LocalAgentHostBackend::current_host_name() {
  auto name = host_name_.read([](const std::string& n) { return n; });
  if (name && !uni::trim_white_space(*name).empty()) return *name;
  return detect_local_device_name();
}

bool LocalAgentHostBackend::has_static_pin() {
  return static_pin_.read([](const auto& p) { return p && !uni::trim_white_space(*p).empty(); }).value_or(false);
}

void LocalAgentHostBackend::notify_guard_ui_changed() {
  if (auto h = hooks()) h->refresh_desktop_tray_and_guard();
}

void LocalAgentHostBackend::audit(std::string_view event, std::string_view session_id,
                                  std::optional<std::string_view> detail) {
  wevi_zivara::e2ee::append_security_audit_record(state_dir_, event, session_id, detail, *clock_);
}

void LocalAgentHostBackend::credentials_changed() {
  wevi_zivara::server::AuthBruteForceGuard::for_host_id(host_id_)->reset_all();
  wevi_zivara::server::bump_host_reconnect_epoch();
}

std::optional<std::string> LocalAgentHostBackend::copy_pin() {
  return static_pin_.read([](const auto& p) { return p; }).value_or(std::nullopt);
}

// ---------------------------------------------------------------- settings

std::string LocalAgentHostBackend::current_filesystem_scope() {
  const std::string held = filesystem_scope_.read([](const std::string& s) { return s; }).value_or("");
  return normalize_host_filesystem_scope(held, host_os_);
}

void LocalAgentHostBackend::write_settings_locked(const PersistedHostSecuritySettings& record) {
  const std::string text = write_persisted_settings(record);
  (void)vault::atomic_write_bytes(settings_path_, vault::as_bytes(text));
}

void LocalAgentHostBackend::persist_security_settings() {
  const std::optional<std::string> name = custom_name_.read([](const auto& n) { return n; }).value_or(std::nullopt);
  persist_security_settings_with_name(copy_pin(), name);
}

void LocalAgentHostBackend::persist_security_settings_with_name(std::optional<std::string> pin,
                                                                std::optional<std::string> name) {
  std::lock_guard lock(persist_mutex_);
  (void)custom_name_.with([&](auto& n) { n = name; });
  PersistedHostSecuritySettings r;
  const std::filesystem::path vault_dir =
      settings_path_.has_parent_path() ? settings_path_.parent_path() : staging_dir_;
  const std::string trimmed(uni::trim_white_space(pin.value_or("")));
  if (!trimmed.empty()) {
    auto sealed = vault::seal_pin(vault_dir, trimmed);
    if (!sealed) {
      // Writing null would drop a PIN that is set; the file stays as it was.
      warn("failed to seal security_pin; host_security.json left unchanged");
      return;
    }
    r.security_pin = std::move(*sealed);
  }
  if (pin) vault::secure_zero(*pin);
  r.custom_device_name = std::move(name);
  r.filesystem_scope = current_filesystem_scope();
  r.dynamic_token_enabled = dynamic_token_enabled;
  r.manual_approval_enabled = manual_approval_enabled;
  r.require_verify_for_same_account = require_verify_for_same_account;
  r.hosting_remembered = hosting_remembered;
  r.remember_hosting_state = remember_hosting_state;
  r.close_to_tray = close_to_tray;
  r.silent_autostart = silent_autostart;
  r.allow_zivara_terminal = allow_zivara_terminal;
  r.mcp_allowed = mcp_allowed;
  r.mcp_allow_terminal_exec = mcp_allow_terminal_exec;
  r.mcp_allow_file_read = mcp_allow_file_read;
  r.mcp_allow_file_write = mcp_allow_file_write;
  r.mcp_allow_screen_capture = mcp_allow_screen_capture;
  r.mcp_allow_gui_input = mcp_allow_gui_input;
  write_settings_locked(r);
}

void LocalAgentHostBackend::set_security_pin(std::optional<std::string_view> pin) {
  const std::string_view t = uni::trim_white_space(pin.value_or(""));
  (void)static_pin_.with([&](std::optional<std::string>& p) {
    if (p) vault::secure_zero(*p);
    p = t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
  });
  credentials_changed();
  persist_security_settings();
  audit("security_pin_updated", "local_ui", std::nullopt);
  notify_guard_ui_changed();
}

void LocalAgentHostBackend::set_security_options(std::optional<bool> dynamic_token, std::optional<bool> manual_approval,
                                                 std::optional<bool> same_account_verify) {
  if (dynamic_token) {
    dynamic_token_enabled = *dynamic_token;
    if (*dynamic_token)
      (void)dynamic_token_.with([&](DynamicTokenState& t) { refresh_dynamic_token_if_due(t, now_ms()); });
  }
  if (manual_approval) manual_approval_enabled = *manual_approval;
  if (same_account_verify) require_verify_for_same_account = *same_account_verify;
  credentials_changed();
  persist_security_settings();
  notify_guard_ui_changed();
}

void LocalAgentHostBackend::set_host_name(std::string_view name, bool is_custom) {
  (void)host_name_.with([&](std::string& n) { n = std::string(name); });
  std::optional<std::string> custom;
  if (is_custom) custom = current_host_name();
  persist_security_settings_with_name(copy_pin(), std::move(custom));
  notify_guard_ui_changed();
}

void LocalAgentHostBackend::set_bound_user_id(std::optional<std::string_view> user_id) {
  (void)bound_user_id_.with([&](std::optional<std::string>& u) {
    if (user_id && !uni::trim_white_space(*user_id).empty())
      u = std::string(*user_id);
    else
      u.reset();
  });
}

bool LocalAgentHostBackend::has_any_active_verification() {
  return has_static_pin() || dynamic_token_enabled || allows_manual_approval();
}

void LocalAgentHostBackend::rotate_dynamic_token_now() {
  (void)dynamic_token_.with([&](DynamicTokenState& t) {
    t.current_code = DynamicTokenState::generate_random_code();
    t.expires_at_ms = now_ms() + kDynamicTokenRotationMs;
    t.previous_code.reset();
    t.previous_valid_until_ms = 0;
  });
  dynamic_token_enabled = true;
  credentials_changed();
  persist_security_settings();
  notify_guard_ui_changed();
}

AgentHostStatusView LocalAgentHostBackend::status_view() {
  AgentHostStatusView v;
  v.wrp_port = wrp_port;
  v.shield_paused = shield_paused;
  v.listening = !v.shield_paused && v.wrp_port != 0;
  const auto perms = desktop().permission_status();
  const std::uint64_t now = now_ms();
  v.dynamic_token_enabled = dynamic_token_enabled;
  if (v.dynamic_token_enabled) {
    auto code = dynamic_token_.with([&](DynamicTokenState& t) {
      refresh_dynamic_token_if_due(t, now);
      return std::pair{dynamic_token_display_form(t.current_code), t.expires_at_ms};
    });
    if (code) {
      v.dynamic_token = code->first;
      v.dynamic_token_expires_at_ms = code->second;
    }
  }
  v.pending_approval = current_pending_approval_view();
  v.has_static_pin = has_static_pin();
  v.has_custom_password = v.has_static_pin;
  v.host_id = host_id_;
  v.host_name = current_host_name();
  v.hosting_remembered = hosting_remembered;
  v.remember_hosting_state = remember_hosting_state;
  if (auto h = hooks()) {
    v.launch_at_login = h->is_autostart_enabled();
    v.tray_available = h->tray_available();
  }
  v.close_to_tray = close_to_tray;
  v.silent_autostart = silent_autostart;
  v.active_controllers =
      active_controllers_.read([](const auto& a) { return a; }).value_or(decltype(v.active_controllers){});
  v.requires_pin = v.has_static_pin || v.dynamic_token_enabled;
  v.manual_approval_enabled = manual_approval_enabled;
  v.require_verify_for_same_account = require_verify_for_same_account;
  v.self_hosted_security_enforced = self_hosted_security_enforced;
  v.screen_capture_granted = perms.screen_capture_granted;
  v.input_control_granted = perms.input_control_granted;
  v.bound_account_user_id = bound_account_user_id();
  v.blackout_enabled = privacy_blackout;
  v.emergency_revoked_count = emergency_revoked_count_;
  v.last_disconnect_reason = last_disconnect_reason_.read([](const auto& r) { return r; }).value_or(std::nullopt);
  v.input_events_received = input_events_received_;
  v.launched_packages =
      launched_packages_.read([](const auto& l) { return std::vector<std::string>(l.begin(), l.end()); })
          .value_or(std::vector<std::string>{});
  v.allow_zivara_terminal = allow_zivara_terminal;
  v.mcp_allowed = mcp_allowed;
  v.mcp_allow_terminal_exec = mcp_allow_terminal_exec;
  v.mcp_allow_file_read = mcp_allow_file_read;
  v.mcp_allow_file_write = mcp_allow_file_write;
  v.mcp_allow_screen_capture = mcp_allow_screen_capture;
  v.mcp_allow_gui_input = mcp_allow_gui_input;
  v.active_pty_sessions = static_cast<std::uint32_t>(pty_manager_ ? pty_manager_->active_count() : 0);
  if (host_identity_) v.host_identity_pubkey_hex = host_identity_->public_key_hex();
  v.trusted_controller_count = trusted_->list_active(now).size();
  for (const auto& l : wevi_zivara::server::AuthBruteForceGuard::for_host_id(host_id_)->active_locks())
    v.pin_locks.push_back({l.source, l.host_wide, l.failures, now + static_cast<std::uint64_t>(l.remaining.count())});
  return v;
}

// ---------------------------------------------------------------- credentials

bool LocalAgentHostBackend::requires_pin() { return has_static_pin() || dynamic_token_enabled; }
bool LocalAgentHostBackend::has_credential_auth() { return requires_pin(); }
bool LocalAgentHostBackend::verify_pin(std::optional<std::string_view> candidate) {
  return verify_pin_or_token(candidate);
}

bool LocalAgentHostBackend::verify_pin_or_token(std::optional<std::string_view> candidate) {
  if (!candidate) return false;
  const std::string_view trimmed = uni::trim_white_space(*candidate);
  if (trimmed.empty()) return false;
  if (dynamic_token_enabled) {
    const std::uint64_t now = now_ms();
    const std::string typed = normalize_dynamic_token_input(trimmed);
    const bool ok = dynamic_token_
                        .with([&](DynamicTokenState& t) {
                          refresh_dynamic_token_if_due(t, now);
                          if (typed.empty()) return false;
                          const bool current = equal_secret(typed, t.current_code);
                          const bool previous = now <= t.previous_valid_until_ms && t.previous_code &&
                                                equal_secret(typed, *t.previous_code);
                          return current || previous;
                        })
                        .value_or(false);
    if (ok) return true;
  }
  return static_pin_
      .read([&](const std::optional<std::string>& p) {
        if (!p) return false;
        const std::string_view pin = uni::trim_white_space(*p);
        return !pin.empty() && equal_secret(trimmed, pin);
      })
      .value_or(false);
}

bool LocalAgentHostBackend::verify_pin_channel_bound(std::span<const std::uint8_t, 32> transcript,
                                                     std::string_view binding) {
  const std::string_view b = uni::trim_white_space(binding);
  if (b.empty()) return false;
  if (dynamic_token_enabled) {
    const std::uint64_t now = now_ms();
    const bool ok =
        dynamic_token_
            .with([&](DynamicTokenState& t) {
              refresh_dynamic_token_if_due(t, now);
              if (wevi_zivara::e2ee::verify_dynamic_token_channel_binding(transcript, b, t.current_code)) return true;
              return now <= t.previous_valid_until_ms && t.previous_code &&
                     wevi_zivara::e2ee::verify_dynamic_token_channel_binding(transcript, b, *t.previous_code);
            })
            .value_or(false);
    if (ok) return true;
  }
  return static_pin_
      .read([&](const std::optional<std::string>& p) {
        return p && !uni::trim_white_space(*p).empty() &&
               wevi_zivara::e2ee::verify_exact_pin_channel_binding(transcript, b, *p);
      })
      .value_or(false);
}

// ---------------------------------------------------------------- housekeeping

void LocalAgentHostBackend::start_housekeeping() {
  if (housekeeping_started_.exchange(true)) return;
  std::weak_ptr<LocalAgentHostBackend> weak = weak_from_this();
  // Holds no share: a backend nobody uses any more ends with its last round.
  auto round = std::make_shared<std::function<void()>>();
  *round = [weak, round_ref = std::weak_ptr<std::function<void()>>(round)] {
    auto b = weak.lock();
    auto again = round_ref.lock();
    if (!b || !again) return;
    b->housekeeping_round();
    b->timers_->after(b->options_.housekeeping_period, *again);
  };
  housekeeping_ = round;
  timers_->after(options_.housekeeping_period, *round);
}

// ---------------------------------------------------------------- approvals

// The local user is asked only while hosting runs and only when the user kept
// the approval switch on; with it off a controller must bring a credential.
bool LocalAgentHostBackend::allows_manual_approval() { return !shield_paused && manual_approval_enabled; }

std::optional<srv::ManualApprovalTicket> LocalAgentHostBackend::enqueue_manual_approval(
    std::string_view /*client_id*/, std::string_view client_name, std::string_view client_platform,
    std::string_view peer_addr, bool trust_asked) {
  if (!allows_manual_approval()) return std::nullopt;
  const std::uint64_t now = now_ms();
  PendingControlApprovalView view;
  view.request_id = "apr_" + vault::random_uuid_hex().substr(0, 16);
  view.client_name = sanitize_controller_label(client_name);
  if (view.client_name.empty()) view.client_name = "Wevi Controller";
  view.client_platform = sanitize_controller_label(client_platform);
  view.peer_addr = sanitize_controller_label(peer_addr);
  const std::string lower = ascii_lower(peer_addr);
  view.is_self_hosted = lower.find("selfhosted") != std::string::npos || lower.find("self-hosted") != std::string::npos;
  view.expires_at_ms = now + kApprovalLifetimeMs;
  view.trust_asked = trust_asked;
  // What enrolment gives (an enrolment names no scopes of its own).
  if (trust_asked) view.trust_scopes = wevi_proto::default_trusted_controller_scopes();
  auto [tx, rx] = srv::make_approval_decision();
  const bool queued = pending_approvals_
                          .with([&](std::vector<PendingApprovalSlot>& slots) {
                            std::erase_if(slots, [&](const auto& s) { return now >= s.view.expires_at_ms; });
                            // A flood never pushes out a request that is still waiting.
                            if (slots.size() >= kMaxPendingApprovals) return false;
                            slots.push_back(PendingApprovalSlot{view, std::move(tx)});
                            return true;
                          })
                          .value_or(false);
  if (!queued) return std::nullopt;
  if (auto h = hooks()) h->emit_ui_event("incoming-control-approval", to_json_text(view));
  std::weak_ptr<LocalAgentHostBackend> weak = weak_from_this();
  timers_->after(options_.approval_expiry_delay, [weak, id = view.request_id] {
    if (auto b = weak.lock()) b->expire_manual_approval(id);
  });
  notify_guard_ui_changed();
  return srv::ManualApprovalTicket{view.request_id, std::move(rx)};
}

void LocalAgentHostBackend::expire_manual_approval(std::string_view request_id) {
  const std::uint64_t now = now_ms();
  std::vector<PendingApprovalSlot> removed;
  (void)pending_approvals_.with([&](std::vector<PendingApprovalSlot>& slots) {
    for (auto it = slots.begin(); it != slots.end();) {
      if (it->view.request_id == request_id || now >= it->view.expires_at_ms) {
        removed.push_back(std::move(*it));
        it = slots.erase(it);
      } else {
        ++it;
      }
    }
  });
  if (!removed.empty()) {
    removed.clear();  // closes their channels outside the lock
    notify_guard_ui_changed();
  }
}

void LocalAgentHostBackend::cancel_manual_approval(std::string_view request_id) { expire_manual_approval(request_id); }

bool LocalAgentHostBackend::resolve_manual_approval(std::string_view request_id, srv::ApprovalAnswer answer) {
  const std::uint64_t now = now_ms();
  std::optional<PendingApprovalSlot> found;
  (void)pending_approvals_.with([&](std::vector<PendingApprovalSlot>& slots) {
    std::erase_if(slots, [&](const auto& s) { return now >= s.view.expires_at_ms; });
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      if (it->view.request_id == request_id) {
        found.emplace(std::move(*it));
        slots.erase(it);
        break;
      }
    }
  });
  if (!found) return false;
  found->reply.decide(answer);
  notify_guard_ui_changed();
  return true;
}

std::optional<PendingControlApprovalView> LocalAgentHostBackend::current_pending_approval_view() {
  const std::uint64_t now = now_ms();
  return pending_approvals_
      .with([&](std::vector<PendingApprovalSlot>& slots) -> std::optional<PendingControlApprovalView> {
        std::erase_if(slots, [&](const auto& s) { return now >= s.view.expires_at_ms; });
        if (slots.empty()) return std::nullopt;
        return slots.front().view;
      })
      .value_or(std::nullopt);
}

}  // namespace wevi_zivara_app_lib::agent_host
