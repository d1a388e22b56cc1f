// Every successful sign-in ends here: the cloud's session turned into a live
// signed-in application (session file or memory by trust mode, the host
// bound to the account and listening, the mesh agent started, the account
// stored and persisted); the one rule of what an account leaves on disk; and
// the profile the mesh agent hears from the cloud taken into the account.
//
// Trust modes: "trusted" keeps the tokens in "cloud_session.json" and the
// signed-in view in "account.json"; "temporary" keeps nothing of the session
// on disk (a signed-out "account.json", no session file) and holds it in
// memory only, without a refresh token.
//
// Activation and sign-out are serialised with each other and with the
// commit of a session refresh (`account_commit_lock`), and each bumps the
// state's account generation, so that a refresh begun for an account that
// was replaced meanwhile is dropped instead of bringing it back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/commands/account/account_env.hpp"
#include "app/state/app_state.hpp"
#include "proto/account_login/login.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::uint32_t kMinIdleMinutes = 5;
inline constexpr std::uint32_t kMaxIdleMinutes = 720;
inline constexpr std::string_view kTemporaryTrust = "temporary";
inline constexpr std::string_view kTrustedTrust = "trusted";

// None for an empty text (the cloud's "no avatar", "no refresh token").
std::optional<std::string> non_empty_text(std::string text);

// Idle minutes limited to 5..720.
std::uint32_t clamp_idle_minutes(std::uint32_t minutes);

// Held (briefly, never across a wait) by every step that replaces who is
// signed in: activation, sign-out, and a refresh's write-back.
std::unique_lock<std::mutex> account_commit_lock();

// A signed-in temporary view: the session file deleted, a signed-out
// "account.json", its lease kept active. Any other view: written as it is
// (which also makes its lease, or none, the active one). Never fails.
void persist_account_respecting_trust_mode(const std::filesystem::path& data_dir, const AccountSessionView& view);

// How the activation is asked for.
struct Activation {
  std::optional<std::string> cloud_base;  // none: a session without a cloud (bound to the reply's user id)
  bool temporary = false;
  std::uint32_t idle_timeout_mins = 30;  // limited to 5..720
  // The password sign-in's form: the mesh agent starts also without an
  // access token, and the authority key is fetched after the account is stored.
  bool password_sign_in = false;
};

// Never fails: save errors are ignored, a failed LAN listener registers port
// 0, a poisoned account lock skips the in-memory store (the view is still
// persisted and returned), a poisoned mesh slot stops the new agent and keeps
// the old one. The authority key, when none is trusted yet, is fetched by a
// detached task from the cloud base.
AccountSessionView activate_logged_in_session(ZivaraAppState& state, wevi_proto::cloud::CloudLoginResponse login,
                                              const Activation& how, const AccountEnv& env);

// The mesh agent's latest profile taken into a signed-in account: the
// trimmed name when not empty and different, the trimmed avatar (an empty
// one removes it). The new view (stored and persisted) when something
// changed; none otherwise, also without an agent or for a signed-out account.
std::optional<AccountSessionView> sync_account_from_cloud_handle(ZivaraAppState& state);

}  // namespace wevi_zivara_app_lib::commands
