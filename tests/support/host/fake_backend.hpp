// A small stateful host backend for server and controller tests: a PIN, an
// approval queue the test answers, trust and audit kept in the real trust
// stores in a temporary directory. The operations tests count are gmock
// methods whose default action is the fake's own behaviour.
#pragma once

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_files.hpp"
#include "zivara/e2ee/channel_binding.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/server/backend.hpp"
#include "zivara/trust_stores/security_audit.hpp"
#include "zivara/trust_stores/trusted_vault.hpp"

namespace wevi_test::host {

namespace srv = wevi_zivara::server;
using TranscriptSpan = std::span<const std::uint8_t, 32>;

// Tests drive it from one side through setters and public flags, while sessions call the overrides
// from their own threads; both meet in the private fields behind `mutex_`. An optional answer left
// unset means the feature is not offered, which the override reports with `unsupported()`, so a
// test can tell "not offered" from "offered but empty" or "offered but failing".
class FakeHostBackend : public srv::ZivaraHostBackend {
 public:
  // Defined in fake_backend.cpp, with the destructor: the class's virtual
  // functions (gmock's and the fake's own) are then compiled once, there,
  // instead of in every program that serves sessions from the fake.
  explicit FakeHostBackend(std::string host_id = "host-under-test");
  ~FakeHostBackend() override;

  // ---- test controls (thread-safe)
  std::optional<std::string> pin = "246810";
  // Takes effect only while `paused` is off; `allows_manual_approval` needs both.
  std::atomic<bool> manual_approval{false};
  // Refuses new connections, hides manual approval and makes new approval requests come back
  // without a ticket. Requests already open stay open and can still be decided.
  std::atomic<bool> paused{false};
  // Off, enrolment and `verify_trusted_controller` answer none, but the vault keeps its entries,
  // so switching it on again restores the earlier trust. `trusts` and `check_controller_scope` ask
  // the vault directly and ignore it.
  std::atomic<bool> accept_trusted{true};
  // When set, a same-account lease does not skip verification.
  std::atomic<bool> verify_same_account_too{false};
  // While this is none, `requires_verification_for` answers true for each account, as there is
  // nothing to match.
  std::optional<std::string> bound_account;
  std::optional<std::string> authority_pubkey_hex;
  // Read at the moment of enrolment, so set it before the controller is enrolled.
  std::vector<std::string> scopes_for_enrolment;
  std::atomic<std::uint64_t> kick_epoch{0};
  std::atomic<std::uint64_t> topology_epoch{0};

  // ---- terminals and tunnels
  std::atomic<bool> terminals{false};  // allows_zivara_terminal
  std::atomic<bool> user_logged_in{true};
  std::atomic<bool> screen_locked{false};
  // When set, MCP-origin requests are refused with this text.
  std::atomic<bool> refuse_mcp{false};
  // Handed out by pty_manager; set before the first session.
  std::shared_ptr<wevi_zivara::pty::PtySessionManager> pty;
  // Passing none goes back to the interface's default scope.
  void set_tunnel_scope(std::optional<std::string> scope) {
    std::lock_guard lock(mutex_);
    tunnel_scope_ = std::move(scope);
  }

  // ---- media, input, clipboard and files (thread-safe)
  // A synthetic RGBA still: `latest_frame_seq` and `latest_rgba_frame` serve it. `changed`:
  // where it differs from the frame set before, as `changed_rects` tells it (none: not known).
  void set_frame(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba, std::uint32_t seq,
                 std::uint16_t tag = 0, std::optional<std::vector<wevi_proto::wire::PixelRect>> changed = {}) {
    {
      // The frame and its entry in `changes_` are stored under one lock, so a reader that sees a
      // picture id also finds the changes recorded for it. Ids start at 1 and grow by one per
      // call, independent of `seq`, which the test picks freely and may repeat.
      std::lock_guard lock(mutex_);
      frame_ = srv::HostRgbaFrame{
          width, height, seq, tag, std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba)), ++picture_id_};
      // Entries are kept for the fake's whole life, so `changed_rects` can answer for a span
      // reaching back to the first frame.
      changes_[picture_id_] = std::move(changed);
    }
    // Published after the lock is released, so a woken session can read the new frame without
    // first waiting for this thread. It happens even with `signals_frames` off; then
    // `frame_notify` just offers no signal to wait on.
    frames_set_.publish();
  }
  // Set before the first session: `frame_notify` offers a signal published by every `set_frame`.
  std::atomic<bool> signals_frames{false};
  // The calls of `latest_frame_seq` so far: how often sessions looked for a new frame.
  std::atomic<std::uint64_t> frame_seq_polls{0};
  // Canned encoded units; `latest_video_frame` returns the newest when it is newer than `after`.
  void push_video_unit(srv::HostVideoFrame unit) {
    // Units pile up, but only the last one pushed is ever served; push in rising `frame_seq`
    // order, or a newer unit is hidden behind an older one.
    std::lock_guard lock(mutex_);
    units_.push_back(std::move(unit));
  }
  // Frames stay in the list after being served; the reader's own `last` decides what it gets next,
  // so several sessions can each hear the whole sequence.
  void push_audio(srv::HostAudioFrame a) {
    std::lock_guard lock(mutex_);
    audio_.push_back(std::move(a));
  }
  void set_cursor(srv::HostCursorShape c) {
    std::lock_guard lock(mutex_);
    cursor_ = c;
  }
  void set_clipboard_text(std::string t) {
    std::lock_guard lock(mutex_);
    clipboard_ = std::move(t);
  }
  std::string clipboard_text() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  // The error text `dispatch_input` answers with (none: applied).
  void set_input_error(std::optional<std::string> e) {
    std::lock_guard lock(mutex_);
    input_error_ = std::move(e);
  }
  // How long `dispatch_input` takes for each packet (none: at once).
  void set_input_delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    input_delay_ = d;
  }
  std::vector<wevi_proto::wire::WrpInputPacket> inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
  }
  // Where pushed files land (file name under it) and where downloads are read from.
  std::filesystem::path pushed_dir() const { return dir_.path() / "pushed"; }
  // The constructor does not create this directory. A test makes it itself or through
  // `create_zivara_dir`, which creates missing parents.
  std::filesystem::path files_dir() const { return dir_.path() / "files"; }
  // The name downloads announce instead of the file's own.
  void set_download_name(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    download_name_ = std::move(name);
  }
  // The applications `list_apps` answers with (none: unsupported).
  void set_apps(std::vector<wevi_proto::ZivaraAppEntry> apps) {
    std::lock_guard lock(mutex_);
    apps_ = std::move(apps);
  }
  // What `send_key_combo` answers (none: not offered) and the combos it was asked for.
  void set_key_combo_answer(std::optional<srv::HostResult<std::string>> a) {
    // Two layers: the outer optional says whether combos are offered at all, the inner result
    // whether the offered call succeeds or fails with a text.
    std::lock_guard lock(mutex_);
    key_combo_answer_ = std::move(a);
  }
  std::vector<std::string> key_combos() const {
    // Holds the combos that were answered with "unsupported" or an error as well.
    std::lock_guard lock(mutex_);
    return key_combos_;
  }
  // Every clipboard read fails while set.
  std::atomic<bool> clipboard_unreadable{false};
  // What `inspect_ui_tree` and `list_display_modes` answer (none: unsupported).
  void set_ui_tree(std::optional<srv::HostResult<srv::UiTree>> tree) {
    std::lock_guard lock(mutex_);
    ui_tree_ = std::move(tree);
  }
  void set_display_modes(std::optional<srv::HostResult<srv::DisplayModes>> modes) {
    std::lock_guard lock(mutex_);
    display_modes_ = std::move(modes);
  }
  // The limits each tree request reached the backend with, and when it came.
  struct UiTreeAsk {
    bool clickable_only = false;
    std::uint16_t max_nodes = 0;
    std::uint8_t max_depth = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<UiTreeAsk> ui_tree_asks() const {
    std::lock_guard lock(mutex_);
    return ui_tree_asks_;
  }
  std::atomic<int> keyframe_requests{0};
  std::atomic<int> clipboard_reads{0};

  void set_targets(std::vector<wevi_proto::ZivaraTargetSummary> t) {
    // Replaces the whole list; nothing is merged with the targets set before.
    std::lock_guard lock(mutex_);
    targets_ = std::move(t);
  }
  // What `list_targets` answers unless a test says otherwise.
  std::vector<wevi_proto::ZivaraTargetSummary> stored_targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  // Answers an open approval request (true: allowed once); false when it is not open.
  bool decide(const std::string& request_id, bool approved) {
    // Forwards before any lock is taken: the other overload locks `mutex_`, which must not be
    // locked twice by one thread.
    return decide(request_id, approved ? srv::ApprovalAnswer::AllowOnce : srv::ApprovalAnswer::Deny);
  }
  bool decide(const std::string& request_id, srv::ApprovalAnswer answer) {
    std::lock_guard lock(mutex_);
    auto it = approvals_.find(request_id);
    // Also the answer for a request that was cancelled or already decided, since both remove it
    // from the map.
    if (it == approvals_.end()) return false;
    it->second.decide(answer);
    // Removing the sender makes each request answerable once: a second `decide` with the same id
    // returns false.
    approvals_.erase(it);
    return true;
  }
  std::vector<std::string> open_approvals() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    // The map orders ids as text, not by age: with eleven open requests "req-10" and "req-11" come
    // before "req-2".
    for (const auto& [id, tx] : approvals_) ids.push_back(id);
    return ids;
  }
  std::vector<std::string> approval_labels() const {
    // A label stays after its request is decided or cancelled, unlike the ids in `open_approvals`,
    // so this is the full record of what was asked.
    std::lock_guard lock(mutex_);
    return labels_;
  }
  // Per request, in order: whether the controller asked to be trusted.
  std::vector<bool> approval_trust_asked() const {
    std::lock_guard lock(mutex_);
    return trust_asked_;
  }
  std::vector<wevi_proto::SecurityAuditRecord> audit() const {
    // Reads the log in the temporary directory anew at each call, asking for up to 500 records, so
    // it shows what the real audit code wrote and not a copy kept here.
    return wevi_zivara::e2ee::read_recent_security_audit_records(dir_.path(), 500);
  }
  // Goes through the same vault call as a real verification, so asking is not a pure read; hence
  // it is not const.
  bool trusts(std::string_view key) { return vault_.verify_and_touch(key, now_ms()).has_value(); }
  void untrust_all() { (void)vault_.clear_all(now_ms()); }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  const wevi_zivara::e2ee::HostIdentityKeypair& keys() const { return keys_; }

  // ---- counted operations
  MOCK_METHOD(bool, verify_pin_channel_bound, (TranscriptSpan, std::string_view), (override));
  MOCK_METHOD(std::optional<srv::ManualApprovalTicket>, enqueue_manual_approval,
              (std::string_view, std::string_view, std::string_view, std::string_view, bool), (override));
  MOCK_METHOD(void, cancel_manual_approval, (std::string_view), (override));
  MOCK_METHOD(void, on_security_event, (std::string_view, std::string_view, std::string_view), (override));
  MOCK_METHOD(std::optional<wevi_proto::TrustedControllerEntry>, enroll_trusted_controller,
              (std::string_view, std::string_view, std::string_view, std::string_view), (override));
  // This and the other void methods without a default action in the constructor do nothing when
  // called; they exist to be counted or given an action by a test.
  MOCK_METHOD(void, on_controller_connected,
              (std::string_view, std::string_view, std::string_view, std::string_view, bool), (override));
  MOCK_METHOD(void, on_controller_disconnected, (std::string_view), (override));
  MOCK_METHOD(std::vector<wevi_proto::ZivaraTargetSummary>, list_targets, (), (override));
  MOCK_METHOD(srv::HostResult<srv::InstalledPackage>, install_staged_package,
              (std::string_view, const std::filesystem::path&, bool), (override));
  MOCK_METHOD(void, on_controller_activity, (std::string_view, std::string_view, std::optional<std::string_view>),
              (override));
  MOCK_METHOD(bool, verify_terminal_lock_credential, (std::string_view, std::string_view, bool), (override));
  MOCK_METHOD(void, set_h264_fps, (std::string_view, std::uint32_t), (override));
  MOCK_METHOD(void, set_cursor_capture, (std::string_view, bool), (override));

  // ---- the rest of the interface
  srv::HostIdentity host_identity() override { return identity_; }
  // Follows `pin` at each call: resetting it turns PIN entry off, and setting it again turns it
  // back on.
  bool requires_pin() override { return has_credential_auth(); }
  bool verify_pin(std::optional<std::string_view> c) override { return verify_pin_or_token(c); }
  std::optional<std::string> bound_account_user_id() override { return bound_account; }
  std::optional<std::string> trusted_cloud_authority_pubkey() override { return authority_pubkey_hex; }
  // Names a place inside the temporary directory; nothing here creates it.
  std::filesystem::path staging_dir() override { return dir_.path() / "staging"; }
  srv::HostStatus start_target(std::string_view) override { return unsupported(); }
  srv::HostStatus stop_target(std::string_view) override { return unsupported(); }
  // Has an error text of its own, distinct from the general one of `unsupported()`.
  srv::HostStatus clone_target(std::string_view, std::optional<std::string_view>) override {
    return std::unexpected(std::string("physical_device_clone_unsupported"));
  }
  srv::HostResult<std::vector<wevi_proto::ZivaraAppEntry>> list_apps(std::string_view) override {
    std::lock_guard lock(mutex_);
    // An empty list set by the test is a success with no applications; only a list never set, or
    // reset to none, is unsupported.
    if (!apps_) return unsupported();
    return *apps_;
  }
  srv::HostResult<std::string> launch_app(std::string_view, std::string_view, bool,
                                          std::optional<std::string_view>) override {
    return unsupported();
  }
  srv::HostResult<std::string> push_staged_file(std::string_view, const std::filesystem::path&,
                                                std::string_view) override {
    return unsupported();
  }
  srv::HostResult<std::string> push_staged_file_to(std::string_view, const std::filesystem::path& staged,
                                                   std::string_view name, std::optional<std::string_view>) override {
    std::error_code ec;
    std::filesystem::create_directories(pushed_dir(), ec);
    // The result of creating the directory is not looked at separately: if it is missing, this
    // copy fails, and the copy's error is what gets reported. Pushing the same name twice replaces
    // the first file instead of failing.
    std::filesystem::copy_file(staged, pushed_dir() / std::string(name),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("push failed: " + ec.message());
    return "pushed " + std::string(name);
  }
  // Browsing works on `files_dir()`; paths are relative to it, ".." refused.
  srv::HostResult<wevi_proto::ZivaraFilesListing> list_zivara_files(std::string_view target,
                                                                    std::optional<std::string_view> path) override {
    auto dir = in_files(path.value_or(""));
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    wevi_proto::ZivaraFilesListing l{std::string(target), std::string(path.value_or("")), std::nullopt, {}};
    // When the directory cannot be opened, the iterator starts at its end: the loop runs zero
    // times and the check of `ec` below turns that into NOT_FOUND instead of an empty listing.
    for (const auto& e : std::filesystem::directory_iterator(*dir, ec)) l.entries.push_back(entry_of(e.path()));
    if (ec) return std::unexpected("NOT_FOUND: " + ec.message());
    // Directory iteration has no defined order; sorting by name lets tests compare entries by
    // position.
    std::sort(l.entries.begin(), l.entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return l;
  }
  srv::HostStatus create_zivara_dir(std::string_view, std::string_view path) override {
    auto p = in_files(path);
    if (!p) return std::unexpected(p.error());
    std::error_code ec;
    // Makes missing parents as well. A directory that already exists leaves `ec` clear, so
    // creating it again succeeds.
    std::filesystem::create_directories(*p, ec);
    if (ec) return std::unexpected("IO_ERROR: " + ec.message());
    return {};
  }
  srv::HostStatus delete_zivara_file(std::string_view, std::string_view path) override {
    auto p = in_files(path);
    if (!p) return std::unexpected(p.error());
    std::error_code ec;
    // Deletes a directory with all its contents. A count of 0 means that nothing was there, which
    // the library does not treat as an error, so it has to be tested beside `ec`; a real failure
    // to delete gets the same text.
    if (std::filesystem::remove_all(*p, ec) == 0 || ec) return std::unexpected("NOT_FOUND: no such path");
    return {};
  }
  srv::HostResult<std::optional<wevi_proto::ZivaraFileEntry>> stat_zivara_file(std::string_view,
                                                                               std::string_view path) override {
    auto p = in_files(path);
    if (!p) return std::unexpected(p.error());
    // A missing path is a success holding none; an error is kept for paths that `in_files`
    // refuses.
    if (!std::filesystem::exists(*p)) return std::optional<wevi_proto::ZivaraFileEntry>();
    return std::optional<wevi_proto::ZivaraFileEntry>(entry_of(*p));
  }
  srv::HostResult<srv::StagedDownload> stage_zivara_file_for_download(std::string_view,
                                                                      std::string_view path) override {
    const auto p = files_dir() / std::string(path);
    if (!std::filesystem::is_regular_file(p)) return std::unexpected("NOT_FOUND: no such file: " + std::string(path));
    std::lock_guard lock(mutex_);
    // Hands out the file in place, without a copy. Only the announced name changes: with "b.txt"
    // set, a download of "a.txt" is still read from "a.txt".
    return srv::StagedDownload{p, download_name_.value_or(p.filename().string()), false};
  }
  srv::HostStatus set_blackout_keepawake(std::string_view, bool) override { return unsupported(); }
  srv::HostResult<std::string> get_clipboard(std::string_view) override {
    // Counted before the failure switch is looked at, so refused reads count too.
    ++clipboard_reads;
    if (clipboard_unreadable) return std::unexpected(std::string("clipboard is busy"));
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  srv::HostStatus set_clipboard(std::string_view, std::string_view t) override {
    std::lock_guard lock(mutex_);
    // The same text that `set_clipboard_text` sets and `clipboard_text` returns: a test sees what
    // the controller wrote, and the controller reads what the test put there.
    clipboard_ = std::string(t);
    return {};
  }
  std::optional<std::uint32_t> latest_frame_seq(std::string_view) override {
    // Counted even when there is no frame yet, as it measures how often sessions ask and not what
    // they get.
    ++frame_seq_polls;
    std::lock_guard lock(mutex_);
    if (!frame_) return std::nullopt;
    return frame_->frame_seq;
  }
  // The copy shares its pixels through a shared pointer to const data, so it is cheap, and a frame
  // already handed out stays intact when `set_frame` replaces the current one.
  std::optional<srv::HostRgbaFrame> latest_rgba_frame(std::string_view) override {
    std::lock_guard lock(mutex_);
    return frame_;
  }
  std::optional<std::vector<wevi_proto::wire::PixelRect>> changed_rects(std::string_view, std::uint64_t since,
                                                                        std::uint64_t picture) override {
    std::lock_guard lock(mutex_);
    std::vector<wevi_proto::wire::PixelRect> out;
    // Covers the pictures after `since` up to and including `picture`: since 3 and picture 5 join
    // the changes of 4 and 5. With both equal the loop does not run and the empty list means that
    // nothing changed.
    for (std::uint64_t id = since + 1; id <= picture; ++id) {
      const auto& c = changes_[id];
      // One picture with unknown changes makes the whole span unknown. An id never set ends here
      // too, because the map's `[]` adds an empty entry for it.
      if (!c) return std::nullopt;
      // Rectangles are appended as they are; overlaps and repeats between pictures are not merged.
      out.insert(out.end(), c->begin(), c->end());
    }
    return out;
  }
  // With no native ring and no unit from `latest_h264_frame`, encoded video leaves this fake only
  // through `latest_video_frame`.
  bool has_native_h264_ring(std::string_view) override { return false; }
  std::optional<srv::HostVideoFrame> latest_h264_frame(std::string_view, std::uint32_t) override {
    return std::nullopt;
  }
  void request_h264_keyframe(std::string_view) override { ++keyframe_requests; }
  void set_h264_bitrate(std::string_view, std::uint32_t) override {}
  void set_h264_max_height(std::string_view, std::uint32_t) override {}
  void set_preferred_stream_h264(std::string_view, bool) override {}
  void set_preferred_stream_hevc(std::string_view, bool) override {}
  // The pointer is to a member, so it is valid as long as the backend. The flag is read at each
  // call, but a session that got null earlier does not learn of a later change from here.
  wevi_zivara::rt::WatchCore* frame_notify() override { return signals_frames ? &frames_set_ : nullptr; }
  std::uint64_t targets_topology_epoch() override { return topology_epoch.load(); }
  std::optional<std::uint32_t> last_capture_tenths_ms(std::string_view) override { return std::nullopt; }
  std::optional<srv::HostVideoFrame> latest_video_frame(std::string_view, std::uint32_t after) override {
    // The newest unit, like a ring that keeps the latest.
    std::lock_guard lock(mutex_);
    // Strictly newer: with units 5, 6 and 7 pushed, after 4 gives 7 and skips the two between,
    // while after 7 gives none.
    if (units_.empty() || units_.back().frame_seq <= after) return std::nullopt;
    return units_.back();
  }
  std::optional<srv::HostCursorShape> latest_cursor_shape(std::string_view) override {
    std::lock_guard lock(mutex_);
    return cursor_;
  }
  std::optional<srv::HostAudioFrame> next_audio_frame(std::string_view, std::uint32_t last) override {
    std::lock_guard lock(mutex_);
    // The first match in pushing order, not the newest: with 1, 2 and 3 pushed, last 1 gives 2 and
    // then last 2 gives 3, so no audio is skipped as video units are.
    for (const auto& a : audio_)
      if (a.seq > last) return a;
    return std::nullopt;
  }
  srv::HostResult<std::string> send_key_combo(std::string_view, std::string_view combo) override {
    std::lock_guard lock(mutex_);
    // Noted before the answer is chosen, so a test can check the combo even where the host does
    // not offer the feature.
    key_combos_.emplace_back(combo);
    if (!key_combo_answer_) return unsupported();
    return *key_combo_answer_;
  }
  // The desktop backend's rule, with the "verify same account too" switch.
  bool requires_verification_for(std::optional<std::string_view> account, bool, bool) override {
    if (verify_same_account_too || !account || !bound_account) return true;
    std::string a(*account);
    auto t = a.find_first_not_of(" \t");
    // A blank account never counts as the same account, even against a blank `bound_account`.
    if (t == std::string::npos) return true;
    // Verification is skipped only for an equal account without the "private:" prefix: "u1" on
    // both sides gives false, "private:u1" on both sides gives true.
    return !(*bound_account == a && !bound_account->starts_with("private:"));
  }
  std::optional<wevi_proto::TrustedControllerEntry> verify_trusted_controller(std::string_view key) override {
    if (!accept_trusted) return std::nullopt;
    return vault_.verify_and_touch(key, now_ms());
  }
  srv::HostStatus check_controller_scope(std::optional<std::string_view> key, std::string_view scope) override {
    // A session without a controller key has no enrolled scopes to check.
    if (!key) return {};
    auto e = vault_.verify_and_touch(*key, now_ms());
    // Only an entry found in the vault can be refused here, when it lacks the scope; a key without
    // an entry passes this check.
    if (e && !wevi_proto::trusted_controller_allows(*e, scope))
      return std::unexpected("SCOPE_DENIED: 当前主控设备未获授 [" + std::string(scope) +
                             "] 能力范围，请在被控端安全中心重新授权");
    return {};
  }
  bool has_credential_auth() override { return pin.has_value(); }
  // Fails when either side is missing, so a host without a PIN accepts no credential at all.
  bool verify_pin_or_token(std::optional<std::string_view> c) override { return c && pin && *c == *pin; }
  bool allows_manual_approval() override { return manual_approval && !paused; }
  srv::HostStatus sign_out_host_account(std::string_view) override { return unsupported(); }
  std::optional<srv::ConnectionRefusal> check_connection_allowed() override {
    if (paused) return srv::ConnectionRefusal{"agent_shield_paused", "被控端当前未开启远程被控"};
    return std::nullopt;
  }
  // Tests raise `kick_epoch` to signal a kick; the text that goes with it comes from
  // `session_kick_message`.
  std::uint64_t session_kick_epoch() override { return kick_epoch.load(); }
  srv::KickMessage session_kick_message() override {
    return {"kicked_by_host_user", "被控端用户已主动断开本次远程连接"};
  }
  srv::HostResult<srv::DisplayModes> list_display_modes(std::string_view) override {
    std::lock_guard lock(mutex_);
    if (!display_modes_) return unsupported();
    return *display_modes_;
  }
  srv::HostResult<srv::DisplaySizeApplied> set_display_resolution(std::string_view, std::uint32_t,
                                                                  std::uint32_t) override {
    return unsupported();
  }
  srv::HostResult<std::string> create_virtual_display(std::uint32_t, std::uint32_t, std::uint32_t, bool,
                                                      std::optional<std::string_view>) override {
    return unsupported();
  }
  srv::HostStatus remove_virtual_display(std::string_view) override { return unsupported(); }
  // Points into the backend, which must outlive each use of it.
  const wevi_zivara::e2ee::HostIdentityKeypair* host_identity_keypair() override { return &keys_; }
  // Null until a test sets `pty`. The raw pointer carries no ownership; the shared pointer here
  // keeps the manager alive.
  wevi_zivara::pty::PtySessionManager* pty_manager() override { return pty.get(); }
  bool allows_zivara_terminal() override { return terminals.load(); }
  srv::HostLockState query_host_lock_state(std::string_view) override {
    return {user_logged_in.load(), screen_locked.load()};
  }
  // The set scope, else the interface's default.
  std::string tcp_tunnel_scope() override {
    {
      // The inner block ends the lock before the interface's default is called, so that code never
      // runs with `mutex_` held.
      std::lock_guard lock(mutex_);
      if (tunnel_scope_) return *tunnel_scope_;
    }
    return ZivaraHostBackend::tcp_tunnel_scope();
  }
  srv::HostResult<std::string> open_local_terminal_co_view(std::string_view, std::string_view) override {
    return unsupported();
  }
  srv::HostStatus check_mcp_permission(bool mcp_origin, std::string_view) override {
    // The switch affects requests of MCP origin only; others pass whatever its value.
    if (mcp_origin && refuse_mcp) return std::unexpected(std::string("PERM_MCP_DISABLED: MCP agents may not do this"));
    return {};
  }
  std::optional<wevi_proto::ZivaraSystemTelemetry> system_telemetry(std::string_view) override { return std::nullopt; }
  srv::HostResult<srv::UiTree> inspect_ui_tree(std::string_view, bool clickable_only, std::uint16_t max_nodes,
                                               std::uint8_t max_depth) override {
    std::lock_guard lock(mutex_);
    // Recorded before the answer, so limits can be checked without setting a tree. The steady
    // clock makes the distances between asks reliable when the system time is changed.
    ui_tree_asks_.push_back({clickable_only, max_nodes, max_depth, std::chrono::steady_clock::now()});
    if (!ui_tree_) return unsupported();
    return *ui_tree_;
  }
  void wake_capture(std::string_view, std::uint32_t) override {}
  srv::HostStatus dispatch_input(std::string_view, wevi_proto::wire::WrpInputPacket p) override {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mutex_);
      // Copied out so that the wait below holds no lock: sleeping with `mutex_` held would stall
      // frames, clipboard and the test's own setters for the whole delay. A new delay applies from
      // the next packet on.
      delay = input_delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);  // as a slow desktop takes its input
    std::lock_guard lock(mutex_);
    // Stored after the delay and before the error is looked at: `inputs()` shows a packet only
    // once it has been taken, and shows refused packets too.
    inputs_.push_back(std::move(p));
    if (input_error_) return std::unexpected(*input_error_);
    return {};
  }

 private:
  // The return type converts to both `HostStatus` and any `HostResult`, so one helper serves
  // overrides of different result types.
  static std::unexpected<std::string> unsupported() {
    return std::unexpected(std::string("PLATFORM_CAP_UNSUPPORTED: not offered by the test backend"));
  }
  static std::uint64_t now_ms() { return wevi_zivara::rt::system_clock().unix_millis(); }
  std::expected<std::filesystem::path, std::string> in_files(std::string_view rel) const {
    const std::filesystem::path p(rel);
    // Compares whole path components: "a/../b" is refused although it would stay inside, while a
    // file called "a..b" is allowed.
    for (const auto& part : p)
      if (part == "..") return std::unexpected(std::string("PATH_OUTSIDE_SCOPE: ") + std::string(rel));
    // Joining an absolute path would replace `files_dir()` altogether; dropping the root first
    // makes "/docs/x" mean "docs/x" below it.
    return files_dir() / p.relative_path();
  }
  static wevi_proto::ZivaraFileEntry entry_of(const std::filesystem::path& p) {
    std::error_code ec;
    const bool dir = std::filesystem::is_directory(p, ec);
    return {p.filename().string(), p.string(), dir, dir ? 0 : std::filesystem::file_size(p, ec), 0};
  }

  bool real_verify_pin_channel_bound(std::span<const std::uint8_t, 32> t, std::string_view proof) {
    // The copy serves only to refuse a blank proof early; the check below gets the proof as it
    // came.
    std::string trimmed(proof);
    if (trimmed.find_first_not_of(" \t\r\n") == std::string::npos) return false;
    // An unset or empty PIN matches no proof, so clearing it cannot open the host by this way.
    return pin && !pin->empty() && wevi_zivara::e2ee::verify_exact_pin_channel_binding(t, proof, *pin);
  }
  std::optional<srv::ManualApprovalTicket> real_enqueue(std::string_view, std::string_view, std::string_view,
                                                        std::string_view label, bool trust_asked) {
    // Comes before anything is recorded: a paused host leaves no label, no trust flag and no
    // used-up number.
    if (paused) return std::nullopt;
    // The two ends of one decision: the sender stays here for `decide`, the receiver goes to the
    // session in the ticket.
    auto [tx, rx] = srv::make_approval_decision();
    std::lock_guard lock(mutex_);
    // Number, label and trust flag are added under one lock, so they stay in step when sessions
    // ask at once: request "req-3" has its label and flag at index 2.
    auto id = "req-" + std::to_string(++next_request_);
    approvals_.emplace(id, std::move(tx));
    labels_.emplace_back(label);
    trust_asked_.push_back(trust_asked);
    return srv::ManualApprovalTicket{id, std::move(rx)};
  }
  void real_cancel(std::string_view id) {
    std::lock_guard lock(mutex_);
    approvals_.erase(std::string(id));  // drops the sender: no answer
  }

  // Must stay declared before the vault and the keys: members are built in this order, and both
  // are opened from its path. Destruction runs the other way, so the directory outlives them.
  TempDir dir_;
  wevi_zivara::e2ee::TrustedControllerVault vault_;
  wevi_zivara::e2ee::HostIdentityKeypair keys_;
  srv::HostIdentity identity_;
  // Mutable so that const getters can lock. It is not recursive: a method holding it must not call
  // another that locks it.
  mutable std::mutex mutex_;
  std::vector<wevi_proto::ZivaraTargetSummary> targets_;
  std::map<std::string, srv::ApprovalDecisionSender> approvals_;
  std::vector<std::string> labels_;
  std::vector<bool> trust_asked_;
  int next_request_ = 0;
  std::optional<srv::HostRgbaFrame> frame_;
  // The id of the newest picture; 0 means that none was set yet.
  std::uint64_t picture_id_ = 0;
  // By picture id. An entry holding none means the changes are unknown, one holding an empty list
  // that nothing changed; `changed_rects` treats the two differently.
  std::map<std::uint64_t, std::optional<std::vector<wevi_proto::wire::PixelRect>>> changes_;
  wevi_zivara::rt::WatchCore frames_set_;
  std::vector<srv::HostVideoFrame> units_;
  std::optional<std::string> tunnel_scope_;
  std::vector<srv::HostAudioFrame> audio_;
  std::optional<srv::HostCursorShape> cursor_;
  std::string clipboard_;
  std::optional<std::string> input_error_;
  std::chrono::milliseconds input_delay_{0};
  std::optional<std::vector<wevi_proto::ZivaraAppEntry>> apps_;
  std::optional<std::string> download_name_;
  std::vector<wevi_proto::wire::WrpInputPacket> inputs_;
  std::optional<srv::HostResult<std::string>> key_combo_answer_;
  std::vector<std::string> key_combos_;
  std::optional<srv::HostResult<srv::UiTree>> ui_tree_;
  std::optional<srv::HostResult<srv::DisplayModes>> display_modes_;
  std::vector<UiTreeAsk> ui_tree_asks_;
};

// The fake as most programs use it: calls no test expects pass without a
// warning. A class of its own rather than `testing::NiceMock<FakeHostBackend>`
// at each use, so that its virtual functions too are compiled only once.
class NiceFakeHostBackend : public testing::NiceMock<FakeHostBackend> {
 public:
  // Repeats the base's default name, so a test can build either class without arguments and get
  // the same host.
  explicit NiceFakeHostBackend(std::string host_id = "host-under-test");
  ~NiceFakeHostBackend() override;
};

}  // namespace wevi_test::host
