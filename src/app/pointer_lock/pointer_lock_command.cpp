#include "app/pointer_lock/pointer_lock_command.hpp"

#include "app/pointer_lock/pointer_lock.hpp"

namespace wevi_zivara_app_lib::pointer_lock {
namespace {

constexpr double kMiddle = 0.5;

double fraction(const ipc::Call& c, std::size_t i) {
  const double* v = c.args.get<double>(i);
  return v ? *v : kMiddle;
}

}  // namespace

bool install_pointer_lock_command(ipc::Dispatcher& dispatcher, shell::App& app) {
  // Sync: it runs on the main thread, where the shell's window requests are made.
  return dispatcher.set_body("set_native_pointer_lock", ipc::SyncBody([&app](ipc::Call& c) {
                               const bool locked = *c.args.get<bool>(0);
                               const bool held =
                                   imp::set_pointer_lock(app, c.window.label, locked, fraction(c, 1), fraction(c, 2));
                               return ipc::Answer::json(held ? "true" : "false");
                             }));
}

}  // namespace wevi_zivara_app_lib::pointer_lock
