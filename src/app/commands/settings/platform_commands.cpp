/*
 * Installs the commands for platform services: desktop permissions, the services of other systems,
 * and opening an external URL. Permission commands run their desktop calls on the blocking pool
 * and answer once these are done. Services that do not exist here get a ready answer stored at
 * installation. The result tells whether each registration was accepted.
 */
#include "app/commands/settings/platform_commands.hpp"

#include "app/commands/account/external_url.hpp"
#include "app/commands/call_args.hpp"
#include "app/desktop_host/desktop.hpp"
#include "zivara/rt/blocking.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using desktop_host::platform::LinuxDesktop;
using ipc::Answer;
using ipc::Call;

LinuxDesktop& desktop_of(const SettingsEnv& env) {
  return env.desktop ? *env.desktop : desktop_host::platform::process_desktop();
}

// The permission status, probed on the blocking pool.
asio::awaitable<Answer> permissions_answer(LinuxDesktop* desktop) {
  // The probe may block, so it runs off the coroutine's own thread; only the pointer goes into the
  // job, and the desktop must outlive it.
  auto job = wevi_zivara::rt::run_blocking_job(wevi_zivara::rt::default_blocking_pool(),
                                               [desktop] { return desktop->permission_status(); });
  auto status = co_await std::move(job);
  if (!status) co_return Answer::error(status.error());
  co_return Answer::json(desktop_host::permission_status_json(*status));
}

asio::awaitable<Answer> request_permission_body(Call c, LinuxDesktop* desktop) {
  auto job = wevi_zivara::rt::run_blocking_job(
      wevi_zivara::rt::default_blocking_pool(),
      [desktop, kind = args::text(c, 0)] { return desktop->request_permission(kind); });
  auto asked = co_await std::move(job);
  // A failed request ends here with its own error. Otherwise the permissions are probed again, so
  // the UI sees the state after the request and not the one before.
  if (!asked) co_return Answer::error(asked.error());
  auto status = permissions_answer(desktop);
  co_return co_await std::move(status);
}

// A coroutine without waits, needed because an async body must return an awaitable. The answer is
// a by-value parameter and so lives in the coroutine's own frame.
asio::awaitable<Answer> answer_now(Answer answer) { co_return answer; }

ipc::AsyncBody fixed_answer(Answer answer) {
  // The lambda is a plain function that calls a coroutine. Were it a coroutine itself, it would
  // reach the answer through the closure, which could be gone by the time it resumes.
  return [answer](Call) { return answer_now(answer); };
}

}  // namespace

bool install_platform_commands(ipc::Dispatcher& dispatcher, const SettingsEnv& env) {
  // The bodies keep this pointer and not env, so env may go away after installation but the
  // desktop may not.
  LinuxDesktop* desktop = &desktop_of(env);
  bool ok = dispatcher.set_body("get_desktop_permissions",
                                ipc::AsyncBody([desktop](Call) { return permissions_answer(desktop); }));
  // The registration stands left of && so that it runs even when ok is already false; one refused
  // name does not stop the rest.
  ok = dispatcher.set_body("request_desktop_permission", ipc::AsyncBody([desktop](Call c) {
                             return request_permission_body(std::move(c), desktop);
                           })) &&
       ok;
  // Status queries answer JSON the UI can read as usual, here with "supported" false, while
  // attempts to install or trigger something answer an error text.
  const struct {
    std::string_view name;
    Answer answer;
  } fixed[] = {
      {"get_macos_prelogin_status", Answer::json(std::string(kMacosPreloginStatus))},
      {"install_macos_prelogin_service", Answer::error(std::string(kMacosPreloginOnly))},
      {"uninstall_macos_prelogin_service", Answer::error(std::string(kMacosPreloginOnly))},
      {"trigger_macos_filevault_authrestart", Answer::error(std::string(kFileVaultOnly))},
      {"get_windows_prelogin_status", Answer::json(std::string(kWindowsPreloginStatus))},
      {"install_windows_prelogin_service", Answer::error(std::string(kWindowsPreloginOnly))},
      {"uninstall_windows_prelogin_service", Answer::error(std::string(kWindowsPreloginOnly))},
      {"ensure_mobile_camera_permission", Answer::json("true")},
      {"request_mobile_screen_capture", Answer::error(std::string(kMobileCaptureOnly))},
      {"authenticate_mobile_biometric", Answer::json("false")},
  };
  for (const auto& f : fixed) ok = dispatcher.set_body(f.name, fixed_answer(f.answer)) && ok;
  ok = dispatcher.set_body("open_external_url", ipc::SyncBody([](Call& c) {
                             return args::sent(open_platform_external_url(args::text(c, 0)));
                           })) &&
       ok;
  return ok;
}

}  // namespace wevi_zivara_app_lib::commands
