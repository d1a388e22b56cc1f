#include "app/pointer_lock/pointer_lock_command.hpp"

#include "app/pointer_lock/pointer_lock.hpp"

namespace wevi_zivara_app_lib::pointer_lock {
namespace {

double fraction(const ipc::Call& c, std::size_t i, double otherwise) {
  const double* v = c.args.get<double>(i);
  return v ? *v : otherwise;
}

}  // namespace

PointerLockAsk read_pointer_lock_ask(const ipc::Call& c) {
  const PointerLockAsk middle;
  const bool* locked = c.args.get<bool>(0);
  return PointerLockAsk{locked && *locked, fraction(c, 1, middle.fix_x), fraction(c, 2, middle.fix_y)};
}

bool install_pointer_lock_command(ipc::Dispatcher& dispatcher, shell::App& app) {
  // Sync: it runs on the main thread, where the shell's window requests are made.
  return dispatcher.set_body("set_native_pointer_lock", ipc::SyncBody([&app](ipc::Call& c) {
                               const PointerLockAsk ask = read_pointer_lock_ask(c);
                               const bool held =
                                   imp::set_pointer_lock(app, c.window.label, ask.locked, ask.fix_x, ask.fix_y);
                               return ipc::Answer::json(held ? "true" : "false");
                             }));
}

}  // namespace wevi_zivara_app_lib::pointer_lock
