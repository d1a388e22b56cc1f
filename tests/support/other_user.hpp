#pragma once
// Programs run as another local user (uid and gid 65534, "nobody"), for tests of
// what one user can do to another's loopback listeners:
//
//   if (!can_run_as_other_user()) GTEST_SKIP() << "needs root";
//   Peer holder(as_other_user(AS_USER_PATH, idle_holder_argv(port, 64)));
//   ASSERT_TRUE(holder.wait_line("holding ")) << holder.describe();
//
// The target links `as_user` (tests/support/as_user) and gets its path as
// AS_USER_PATH. `idle_holder_argv` is a python3 program that keeps `count`
// connections to 127.0.0.1:`port` open, each sending `first` (if any) and then
// nothing; a connection the server closes is opened again at once. It prints
// "holding <count>" once all are connected. `timed_exchange_argv` sends `request`
// on one connection, reads until the server closes and prints "closed after <ms> ms:
// " and the first line it got (empty when nothing came).
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wevi_test {

inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherGid = 65534;

// Switching users needs root.
inline bool can_run_as_other_user() { return ::geteuid() == 0; }

// `argv` run through `as_user` (at `as_user_path`) as the other user.
inline std::vector<std::string> as_other_user(const std::string& as_user_path, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {as_user_path, std::to_string(kOtherUid), std::to_string(kOtherGid)});
  return argv;
}

inline std::vector<std::string> idle_holder_argv(std::uint16_t port, int count, const std::string& first = {}) {
  static constexpr const char* kHolder = R"PY(
import selectors, socket, sys, time
port, count, first = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode()
sel = selectors.DefaultSelector()
reopened = 0
def open_one():
    while True:
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", port))
            break
        except OSError:
            s.close()
            time.sleep(0.01)
    if first:
        try:
            s.sendall(first)
        except OSError:
            pass
    sel.register(s, selectors.EVENT_READ)
for _ in range(count):
    open_one()
print("holding", count, flush=True)
while True:
    for key, _ in sel.select():
        s = key.fileobj
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if not data:
            sel.unregister(s)
            s.close()
            open_one()
            reopened += 1
            if reopened % 1000 == 1:
                print("reopened", reopened, flush=True)
)PY";
  return {"python3", "-c", kHolder, std::to_string(port), std::to_string(count), first};
}

inline std::vector<std::string> timed_exchange_argv(std::uint16_t port, const std::string& request) {
  static constexpr const char* kExchange = R"PY(
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
start = time.monotonic()
s.sendall(sys.argv[2].encode())
got = b""
while True:
    try:
        data = s.recv(65536)
    except OSError:
        data = b""
    if not data:
        break
    got += data
ms = int((time.monotonic() - start) * 1000)
print("closed after %d ms: %s" % (ms, got.split(b"\r\n")[0].decode(errors="replace")), flush=True)
)PY";
  return {"python3", "-c", kExchange, std::to_string(port), request};
}

}  // namespace wevi_test
