#pragma once
// A flood of unauthenticated connections to a WRP host (or, in its "tcp" and
// "dribble" modes, to any HTTP listener), as a python3 program for a Peer (in
// a test's namespace, or as another user through as_user):
//
//   Peer flood(pre_auth_flood_argv("10.77.0.1", port, "kex", 8, {"10.77.0.2"}), ns.name());
//   ASSERT_TRUE(flood.wait_line("holding ")) << flood.describe();
//
// From each source address it keeps `per_address` connections open to
// host:port, each in one stage of the time before authentication (`mode`):
//   "tcp"      connected, nothing sent
//   "dribble"  the upgrade request, one byte every 300 ms
//   "upgrade"  upgraded, then nothing
//   "init"     upgraded, the 34-byte key-exchange init sent, then nothing
//   "kex"      as "init", and the host's accept frame read: the key exchange
//              is done on the host's side, then nothing
// A connection the host closes is opened again at once; one it refuses (that
// never got to its stage, or was closed within 100 ms) after 10 ms, and again
// every 10 ms until it gets there. So the flood renews itself as the host
// ends its connections, and does not spin on its refusals. It prints "holding <n>" once every connection
// has been tried once, n being those that reached their stage.
#include <cstdint>
#include <string>
#include <vector>

namespace wevi_test {

inline std::vector<std::string> pre_auth_flood_argv(const std::string& host, std::uint16_t port,
                                                    const std::string& mode, int per_address,
                                                    const std::vector<std::string>& addresses) {
  static constexpr const char* kFlood = R"PY(
import os, selectors, socket, sys, time
host, port, mode, per = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
addrs = sys.argv[5:]
fam = socket.AF_INET6 if ":" in host else socket.AF_INET
REQ = (b"GET / HTTP/1.1\r\nHost: host\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
def frame(payload):
    mask = os.urandom(4)
    return bytes([0x82, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
def read_until(s, n=None, marker=None):
    got = b""
    while True:
        d = s.recv(4096)
        if not d:
            raise OSError("closed")
        got += d
        if marker is not None and marker in got:
            return got
        if n is not None and len(got) >= n:
            return got
sel = selectors.DefaultSelector()
dribbling = {}
def open_one(addr):
    s = socket.socket(fam, socket.SOCK_STREAM)
    try:
        s.settimeout(2)
        s.bind((addr, 0))
        s.connect((host, port))
        if mode == "dribble":
            s.sendall(REQ[:1])
            dribbling[s] = 1
        elif mode != "tcp":
            s.sendall(REQ)
            if b" 101 " not in read_until(s, marker=b"\r\n\r\n").split(b"\r\n")[0]:
                raise OSError("not upgraded")
            if mode in ("init", "kex"):
                s.sendall(frame(bytes([0x7E, 0x01]) + os.urandom(32)))
            if mode == "kex":
                read_until(s, n=36)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, (addr, time.monotonic()))
        return True
    except OSError:
        dribbling.pop(s, None)
        s.close()
        return False
refused = [a for a in addrs for _ in range(per) if not open_one(a)]
print("holding", len(addrs) * per - len(refused), flush=True)
missing = []
last_drip = time.monotonic()
while True:
    for key, _ in sel.select(timeout=0.05):
        s = key.fileobj
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if not data:
            sel.unregister(s)
            dribbling.pop(s, None)
            s.close()
            addr, opened = key.data
            # Closed at once: refused, as one that never got to its stage.
            (refused if time.monotonic() - opened < 0.1 else missing).append(addr)
    refused += [a for a in missing if not open_one(a)]
    missing = []
    if refused:
        time.sleep(0.01)
        refused = [a for a in refused if not open_one(a)]
    if time.monotonic() - last_drip >= 0.3:
        last_drip = time.monotonic()
        for s, sent in list(dribbling.items()):
            try:
                s.send(REQ[sent:sent + 1])
                dribbling[s] = sent + 1
            except OSError:
                pass
)PY";
  std::vector<std::string> argv{"python3", "-c", kFlood, host, std::to_string(port), mode, std::to_string(per_address)};
  argv.insert(argv.end(), addresses.begin(), addresses.end());
  return argv;
}

}  // namespace wevi_test
