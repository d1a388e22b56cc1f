#!/usr/bin/env python3
"""A stand-in for the cloud account service, for tests and benchmarks.

    cloud_fixture.py [--host 127.0.0.1] [--port 0] [--also-host 127.0.0.2 ...]

At start it makes an Ed25519 authority key pair (signing leases it hands out) and prints one
ready line on stdout:

    {"event":"ready","port":P,"authority_pubkey_hex":"<64 hex>","refused_port":R,"hang_port":H}

and, with --also-host, "also":{"127.0.0.2":P2,...}: the same service on each further address
(loopback only), each on a port of its own.

`refused_port` is bound but never listens (every connect is refused); `hang_port` listens and
never answers (a forward proxy that hangs). Both serve as broken proxies under `http_proxy`.

stdout then carries one JSON line per request, written before the reply goes out:

    {"event":"request","method":"GET","path":"/v1/mesh/nodes","query":"","headers":{...},"body":"..."}

(header names in lower case; a header given twice keeps its last value) and one line per
control command: {"event":"ack","seq":N}.

stdin takes control commands, one JSON object a line, acknowledged in order:
    {"cmd":"reply","method":"GET","path":"/v1/mesh/nodes", ...}   script a route; fields:
        "status" (200), "body" (text) or "json" (any value, written compactly), "headers" {},
        "delay_ms" (before the reply), "mode": "normal" | "never" (accept, never answer) |
        "close" (close the connection after reading the request) | "drip" (send the head, then
        stall), "times" (how many requests it serves; absent: every one), "body_bytes" (a body
        of that many "x" bytes instead of "body"). A "never" request logs
        {"event":"closed","path":...} once the client closes its connection.
      Scripts of one route are used in the order given; when none is left the route's built-in
      reply answers.
    {"cmd":"mesh_nodes","count":N}      the built-in node listing holds N generated nodes
    {"cmd":"profile","display_name":N}  the account's name in the built-in login, registration,
                                        policy and profile answers ("Fixture User" at start)
    {"cmd":"lease","bad_signature":true,"expired":true}   how built-in leases are made
    {"cmd":"sign_lease","public_key_hex":K,"user_id":U,"device_id":D,"expired":B}   a lease for the
                                        key K (signed as the built-in ones are) in the ack's "lease"
    {"cmd":"clear"}                     drop every script
    {"cmd":"log","requests":false}      stop (or start again) logging requests, for a
                                        benchmark that does not read them
    {"cmd":"log","signal_frames":false} the same for the signaling frames received
    {"cmd":"listener","host":"127.0.0.3","up":false}   stop (or start again, on the same port)
                                        listening on a further address
The built-in replies follow the cloud API the client speaks; unknown paths answer 404.

WebSocket upgrades on "/v1/relay/<session>" act as a relay: the dial with `role=host` and the one
with `role=controller` of the same path are paired and every frame is passed on unchanged (the
client's masking taken off). Besides the request line it logs
{"event":"relay_waiting","path":...,"role":...} while a leg waits for its partner,
{"event":"relay_paired","path":...} and, when one leg's frames end,
{"event":"relay_closed","path":...,"role":...,"frames":N}; the other leg is then closed.
    {"cmd":"relay_close","path":P,"after_ms":N}   a leg of P that waits for its partner is
                                        closed N ms after it began to wait (once)
    {"cmd":"relay_close_waiting"}       every leg waiting for its partner is closed now
GET /v1/signal with "Upgrade: websocket" is the signaling WebSocket (after its request line). Each
connection gets a number and logs {"event":"signal_open","conn":N,"host":H,"port":P} (the address
dialled), one line per frame received,
    {"event":"signal_frame","conn":N,"op":"text"|"binary"|"ping"|"pong"|"close","masked":B,"data":"...",
     "t_ms":T}
(text as it came, other payloads in hex; T the fixture's monotonic clock when the frame came, in ms), and {"event":"signal_closed","conn":N} at its end. A
received Close is answered with a Close and the connection ends. By default "register_device" is
answered with "registered" and "heartbeat" with "heartbeat_ack"; scripted:
    {"cmd":"signal","on_register":<envelope or null>,"on_heartbeat":<envelope or null>}
        the answers from now on (null: none, the cloud stays silent)
    {"cmd":"signal_send","conn":N, one of: "json":<envelope> | "text":"..." | "op":"ping"|"pong"|
        "binary"|"close" with "data" (text) | "raw_hex":"<bytes written as they are>" |
        "pad_bytes":K (a text frame of K "x")}   to connection N (default: the newest open one);
        the ack carries "sent": false when there is no such connection
    {"cmd":"signal_drop","conn":N}      end the connection without a Close
Hole-punch requests are forwarded between connections; see punch_routes.py for the
"punch" command and the events it logs.
Official relay nodes (their listing, ping routes and UDP echo): see relay_measure_routes.py.
Single sign-on with a real browser (ticket, approval page, approval, poll): see sso_routes.py.
File downloads in modes (ranges, whole, a status, cut, stall, wrong bytes, an over-long segment,
a redirect): the "file" command, see file_routes.py.
"""
import argparse
import asyncio
import base64
import hashlib
import json
import secrets
import socket
import sys
import time
import urllib.parse

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import file_routes
import punch_routes
import relay_paths_routes
import relay_measure_routes
import sso_routes
import tls_files

REASONS = {200: "OK", 201: "Created", 204: "No Content", 400: "Bad Request", 401: "Unauthorized",
           403: "Forbidden", 404: "Not Found", 409: "Conflict", 500: "Internal Server Error",
           502: "Bad Gateway", 503: "Service Unavailable"}
MAX_BODY = 64 << 20
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
WS_OPS = {0: "continuation", 1: "text", 2: "binary", 8: "close", 9: "ping", 10: "pong"}
WS_OP_CODES = {"text": 1, "binary": 2, "close": 8, "ping": 9, "pong": 10}


def ws_frame(op, data):
    """One final, unmasked frame (server to client)."""
    n = len(data)
    if n < 126:
        head = bytes([0x80 | op, n])
    elif n < 65536:
        head = bytes([0x80 | op, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | op, 127]) + n.to_bytes(8, "big")
    return head + data


async def ws_read_frame(reader):
    """(op, masked, payload) of the next frame."""
    h = await reader.readexactly(2)
    op, masked, n = h[0] & 0x0F, bool(h[1] & 0x80), h[1] & 0x7F
    if n == 126:
        n = int.from_bytes(await reader.readexactly(2), "big")
    elif n == 127:
        n = int.from_bytes(await reader.readexactly(8), "big")
    if n > MAX_BODY:
        raise ValueError("frame too large")
    key = await reader.readexactly(4) if masked else b""
    data = await reader.readexactly(n)
    if masked and n:
        mask = (key * (n // 4 + 1))[:n]
        data = (int.from_bytes(data, "big") ^ int.from_bytes(mask, "big")).to_bytes(n, "big")
    return op, masked, data


class Cloud:
    def __init__(self):
        self.key = Ed25519PrivateKey.generate()
        self.tls = None  # the server's TLS context with --tls-dir
        self.pub_hex = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
        self.scripts = {}  # (method, path) -> [script, ...]
        self.node_count = 0
        self.bad_signature = False
        self.expired = False
        self.out = sys.stdout
        self.log_requests = True
        self.log_signal_frames = True
        self.relay_waiting = {}  # (path, role) -> (reader, writer, done)
        self.relay_close_after = {}  # path -> ms a waiting leg is held before it is closed
        self.signal_conns = {}  # conn -> writer, open connections only
        self.signal_seq = 0
        # The account's name in every built-in answer that carries it (login, registration,
        # policy, profile), as one cloud holds one name; the "profile" command changes it.
        self.display_name = "Fixture User"
        self.on_register = None  # the scripted answer to "register_device" (None: silent)
        self.on_register_scripted = False
        self.on_heartbeat = {"type": "heartbeat_ack", "payload": {"server_time_ms": 0}}
        self.listeners = {}  # further host -> [server or None, port]
        self.punch = punch_routes.PunchRoutes(self, ws_frame)
        self.relay_paths = relay_paths_routes.RelayPaths(self, ws_frame)
        self.relay_nodes = relay_measure_routes.RelayNodes(self)
        self.sso = sso_routes.SsoRoutes(self)
        self.files = file_routes.FileRoutes()

    def emit(self, obj):
        self.out.write(json.dumps(obj, separators=(",", ":"), ensure_ascii=False) + "\n")
        self.out.flush()

    # ------------------------------------------------------------- signed records
    def lease(self, device_id="dev-1", user_id="user-1", email="user@example.test", public_key_hex="ab" * 32,
              expired=None):
        expired = self.expired if expired is None else expired
        now = int(time.time() * 1000)
        issued, expires = (now - 7200000, now - 3600000) if expired else (now - 1000, now + 86400000)
        rec = {"lease_id": "lease-" + secrets.token_hex(4), "user_id": user_id, "email": email,
               "device_id": device_id, "node_kind": "linux_desktop", "display_name": "Fixture Desktop",
               "os_platform": "linux", "public_key_hex": public_key_hex, "issued_at_ms": issued,
               "expires_at_ms": expires}
        text = "wevi-lease-v1:%s:%s:%s:%s:LinuxDesktop:None:%s:%d:%d" % (
            rec["lease_id"], user_id, email, device_id, rec["public_key_hex"], issued, expires)
        sig = bytearray(self.key.sign(text.encode()))
        if self.bad_signature:
            sig[0] ^= 1
        rec["signature_hex"] = bytes(sig).hex()
        return rec

    def login(self, device_id):
        return {"user_id": "user-1", "email": "user@example.test", "display_name": self.display_name,
                "avatar": "", "access_token": "at-" + secrets.token_hex(8),
                "refresh_token": "rt-" + secrets.token_hex(8), "lease": self.lease(device_id)}

    def node(self, i):
        return {"device_id": "node-%04d" % i, "user_id": "user-1", "display_name": "Node %d" % i,
                "os_platform": "linux", "node_kind": "linux_desktop", "public_key_hex": "cd" * 32,
                "online": i % 2 == 0, "wrp_port": 47000 + i % 1000,
                "lan_addrs": ["192.168.1.%d" % (i % 250 + 1)], "wan_addrs": ["203.0.113.%d" % (i % 250 + 1)],
                "requires_pin": i % 3 == 0, "targets": [], "last_seen_ms": 1700000000000 + i}

    # ------------------------------------------------------------- built-in replies
    def builtin(self, method, path, query, body, peer):
        def params():
            out = {}
            for part in query.split("&") if query else []:
                k, _, v = part.partition("=")
                out[urllib.parse.unquote(k)] = urllib.parse.unquote(v)
            return out

        def body_json():
            try:
                return json.loads(body or b"{}")
            except ValueError:
                return {}

        routes = {
            ("GET", "/v1/mesh/authority-pubkey"): lambda: (200, {"authority_pubkey_hex": self.pub_hex}),
            ("GET", "/v1/mesh/nodes"): lambda: (200, [self.node(i) for i in range(self.node_count)]),
            ("GET", "/v1/mesh/policy"): lambda: (200, {"user_id": "user-1", "display_name": self.display_name,
                                                        "avatar": None,
                                                        "lease": self.lease(params().get("device_id", ""))}),
            ("GET", "/v1/rendezvous/whoami"): lambda: (200, {"observed_ip": peer}),
            ("POST", "/v1/relay/client-receipt"): lambda: (204, None),
            ("POST", "/v1/auth/refresh"): lambda: (200, self.login(body_json().get("device_id", ""))),
            ("GET", "/v1/auth/profile"): lambda: (200, {"user_id": "user-1", "email": "user@example.test",
                                                        "display_name": self.display_name, "avatar": "",
                                                        "updated_at_ms": int(time.time() * 1000)}),
            ("PUT", "/v1/auth/profile"): lambda: (200, dict({"user_id": "user-1", "email": "user@example.test",
                                                             "display_name": body_json().get("display_name",
                                                                                             self.display_name),
                                                             "updated_at_ms": int(time.time() * 1000)},
                                                            **({"avatar": body_json()["avatar"]}
                                                               if body_json().get("avatar") else {}))),
            ("POST", "/v1/auth/change-password"): lambda: (200, {"ok": True}),
            ("POST", "/v1/auth/delete-account"): lambda: (200, {"ok": True}),
            ("POST", "/v1/auth/password/forgot"): lambda: (200, {"ok": True, "cooldown_secs": 60}),
            ("POST", "/v1/auth/password/reset"): lambda: (200, {"ok": True}),
            ("POST", "/v1/auth/qr/create"): lambda: (200, {"qr_id": "qr-" + secrets.token_hex(4),
                                                           "secret": secrets.token_hex(8),
                                                           "expires_at_ms": int(time.time() * 1000) + 120000}),
            ("POST", "/v1/mesh/devices/enroll-token"): lambda: (200, {
                "enroll_token": "et-" + secrets.token_hex(8), "expires_at_ms": int(time.time() * 1000) + 1800000,
                "preset_name": body_json().get("preset_name"), "allow_mcp": body_json().get("allow_mcp", False)}),
            ("GET", "/v1/releases/latest"): lambda: (200, {"version": "0.1.8", "publishedAt": "", "fileName": "",
                                                           "sha256": "", "mirrors": []}),
            ("GET", "/v1/releases/ota-manifest"): lambda: (404, {"error": "no manifest"}),
            ("GET", "/v1/public/changelogs"): lambda: (200, {"items": []}),
            ("GET", "/v1/public/announcements"): lambda: (200, {"items": []}),
            ("GET", "/v1/public/oauth-providers"): lambda: (200, []),
            ("POST", "/v1/public/crash-reports"): lambda: (200, {"accepted": True,
                                                                 "crash_id": "crash-" + secrets.token_hex(4),
                                                                 "fingerprint": secrets.token_hex(8)}),
            ("POST", "/v1/feedback/submit"): lambda: (200, {"feedback_id": "fb-" + secrets.token_hex(4),
                                                            "lookup_token": secrets.token_hex(8),
                                                            "created_at_ms": int(time.time() * 1000)}),
            ("POST", "/v1/feedback/lookup"): lambda: (200, {"items": []}),
        }
        if (method, path) in routes:
            return routes[(method, path)]()
        if path.startswith("/v1/auth/qr/") and path.endswith("/status") and method == "GET":
            return 200, {"status": "pending"}
        if path.startswith("/v1/auth/qr/") and path.endswith("/scan") and method == "POST":
            return 200, {"ok": True}
        if path.startswith("/v1/auth/app-sso/") and path.endswith("/poll") and method == "POST":
            return 200, {"status": "pending"}
        listed = self.relay_nodes.builtin(method, path)
        if listed is not None:
            return listed
        return 404, {"error": "no such route"}

    # ------------------------------------------------------------- HTTP
    async def serve(self, reader, writer):
        peer = writer.get_extra_info("peername")[0]
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        k, _, v = line.partition(":")
                        headers[k.strip().lower()] = v.strip()
                length = int(headers.get("content-length", "0"))
                if length > MAX_BODY:
                    return
                body = await reader.readexactly(length) if length else b""
                path, _, query = target.partition("?")
                if self.log_requests:
                    self.emit({"event": "request", "method": method, "path": path, "query": query,
                               "headers": headers, "body": body.decode("utf-8", "replace")})
                if path.startswith("/v1/relay/") and headers.get("upgrade", "").lower() == "websocket":
                    await self.relay(reader, writer, path, query, headers)
                    return
                if path == "/v1/signal" and headers.get("upgrade", "").lower() == "websocket":
                    await self.signal_session(reader, writer, headers)
                    return
                if await self.relay_nodes.serve_probe(writer, method, path):
                    continue
                if await self.relay_paths.answer(writer, method, path, query, headers, body):
                    continue
                if await self.sso.answer(writer, method, path, query, headers, body):
                    continue
                served = await self.files.answer(reader, writer, method, path, headers)
                if served is not None:
                    if served:
                        continue
                    return
                if not await self.answer(reader, writer, method, path, query, body, peer):
                    return
        except (asyncio.IncompleteReadError, ConnectionError, ValueError):
            pass
        finally:
            try:
                writer.close()
            except Exception:
                pass

    # ------------------------------------------------------------- signaling WebSocket
    async def signal_session(self, reader, writer, headers):
        accept = base64.b64encode(hashlib.sha1((headers.get("sec-websocket-key", "") + WS_GUID).encode())
                                  .digest()).decode()
        writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        self.signal_seq += 1
        conn = self.signal_seq
        host, port = writer.get_extra_info("sockname")[:2]
        self.signal_conns[conn] = writer
        self.emit({"event": "signal_open", "conn": conn, "host": host, "port": port})
        try:
            while True:
                op, masked, data = await ws_read_frame(reader)
                if self.log_signal_frames:
                    name = WS_OPS.get(op, str(op))
                    shown = data.decode("utf-8", "replace") if op == 1 else data.hex()
                    self.emit({"event": "signal_frame", "conn": conn, "op": name, "masked": masked, "data": shown,
                               "t_ms": int(time.monotonic() * 1000)})
                if op == 8:
                    writer.write(ws_frame(8, b""))
                    await writer.drain()
                    return
                if op == 1:
                    self.auto_answer(writer, data)
                    self.punch.on_text(conn, writer, data)
                await writer.drain()
        finally:
            self.signal_conns.pop(conn, None)
            self.emit({"event": "signal_closed", "conn": conn})

    def auto_answer(self, writer, data):
        self.relay_paths.on_signal(writer, data)
        try:
            kind = json.loads(data).get("type")
        except (ValueError, AttributeError):
            return
        registered = self.on_register if self.on_register_scripted else {
            "type": "registered", "payload": {"device_id": "", "nodes": [], "display_name": self.display_name,
                                              "avatar": ""}}
        answer = {"register_device": registered, "heartbeat": self.on_heartbeat}.get(kind)
        if answer is not None:
            writer.write(ws_frame(1, json.dumps(answer, separators=(",", ":")).encode()))

    def signal_writer(self, cmd):
        conn = cmd.get("conn")
        if conn is None:
            conn = max(self.signal_conns) if self.signal_conns else None
        return self.signal_conns.get(conn)

    def signal_send(self, cmd):
        writer = self.signal_writer(cmd)
        if writer is None:
            return False
        if "json" in cmd:
            data = ws_frame(1, json.dumps(cmd["json"], separators=(",", ":")).encode())
        elif "text" in cmd:
            data = ws_frame(1, cmd["text"].encode())
        elif "raw_hex" in cmd:
            data = bytes.fromhex(cmd["raw_hex"])
        elif "pad_bytes" in cmd:
            data = ws_frame(1, b"x" * int(cmd["pad_bytes"]))
        else:
            data = ws_frame(WS_OP_CODES[cmd["op"]], cmd.get("data", "").encode())
        writer.write(data)
        return True

    def take_script(self, method, path):
        queue = self.scripts.get((method, path))
        if not queue:
            return None
        s = queue[0]
        if s.get("times") is not None:
            s["times"] -= 1
            if s["times"] <= 0:
                queue.pop(0)
        return s

    async def answer(self, reader, writer, method, path, query, body, peer):
        s = self.take_script(method, path)
        if s is None:
            status, payload = self.builtin(method, path, query, body, peer)
            data = b"" if payload is None else json.dumps(payload, separators=(",", ":")).encode()
            extra = {}
        else:
            if s.get("delay_ms"):
                await asyncio.sleep(s["delay_ms"] / 1000)
            mode = s.get("mode", "normal")
            if mode == "never":
                await reader.read()  # until the client gives up and closes
                self.emit({"event": "closed", "path": path})
                return False
            if mode == "close":
                return False
            status = s.get("status", 200)
            if "body_bytes" in s:
                data = b"x" * int(s["body_bytes"])
            elif "json" in s:
                data = json.dumps(s["json"], separators=(",", ":")).encode()
            else:
                data = s.get("body", "").encode()
            extra = s.get("headers", {})
            if mode == "drip":
                writer.write(self.head(status, len(data) + 1, extra))
                writer.write(data[: len(data) // 2])
                await writer.drain()
                await asyncio.sleep(3600)
                return False
        writer.write(self.head(status, len(data), extra) + data)
        await writer.drain()
        return True

    @staticmethod
    def head(status, length, extra):
        lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Whatever")),
                 "Content-Length: %d" % length, "Content-Type: application/json"]
        lines += ["%s: %s" % kv for kv in extra.items()]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    # ------------------------------------------------------------- relay
    async def relay(self, reader, writer, path, query, headers):
        role = urllib.parse.parse_qs(query).get("role", [""])[0].lower()
        refusal = self.relay_paths.room_refusal(path, query, role, self.live_host_waiting(path))
        if refusal is not None:
            status, payload = refusal
            data = json.dumps(payload, separators=(",", ":")).encode()
            writer.write(self.head(status, len(data), {}) + data)
            await writer.drain()
            self.emit({"event": "relay_refused", "path": path, "role": role, "status": status})
            return
        digest = hashlib.sha1((headers.get("sec-websocket-key", "") +
                               "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()
        writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %s\r\n\r\n" % base64.b64encode(digest).decode()).encode())
        await writer.drain()
        other_role = "controller" if role == "host" else "host"
        partner = self.relay_waiting.pop((path, other_role), None)
        if partner is not None and not await self.relay_paths.claim_waiting_leg(partner):
            partner = None  # a host leg that left while it waited
        if partner is None:
            done = asyncio.get_running_loop().create_future()
            self.relay_waiting[(path, role)] = (reader, writer, done)
            self.emit({"event": "relay_waiting", "path": path, "role": role})
            if path in self.relay_close_after:
                asyncio.get_running_loop().call_later(self.relay_close_after.pop(path) / 1000,
                                                      self.relay_close_waiting, path, role)
            if role == "host" and self.relay_paths.rooms_on():
                self.relay_paths.watch_waiting_host(reader, done, lambda: self.relay_host_left(path, writer, done))
            await done
            return
        other_reader, other_writer, done = partner
        self.emit({"event": "relay_paired", "path": path})
        await asyncio.gather(self.relay_pump(reader, other_writer, path, role),
                             self.relay_pump(other_reader, writer, path, other_role))
        done.set_result(None)

    def live_host_waiting(self, path):
        leg = self.relay_waiting.get((path, "host"))
        return leg is not None and not leg[2].done()

    def relay_host_left(self, path, writer, done):
        """A waiting host leg of a private cloud's room closed before a controller came."""
        leg = self.relay_waiting.get((path, "host"))
        if leg is not None and leg[2] is done:
            del self.relay_waiting[(path, "host")]
        # Also for a leg that a later one of the same room replaced.
        self.emit({"event": "relay_left", "path": path})
        writer.close()
        if not done.done():
            done.set_result(None)

    def relay_close_waiting(self, path, role):
        leg = self.relay_waiting.pop((path, role), None)
        if leg is None:
            return
        _, writer, done = leg
        writer.close()
        self.emit({"event": "relay_closed", "path": path, "role": role, "frames": 0})
        done.set_result(None)

    async def relay_pump(self, src, dst, path, role):
        """Passes frames from one leg to the other, unmasked as a server sends them."""
        frames = 0
        try:
            while True:
                b0, b1 = await src.readexactly(2)
                length = b1 & 0x7F
                if length == 126:
                    length = int.from_bytes(await src.readexactly(2), "big")
                elif length == 127:
                    length = int.from_bytes(await src.readexactly(8), "big")
                mask = await src.readexactly(4) if b1 & 0x80 else b"\0\0\0\0"
                payload = await src.readexactly(length)
                if length:
                    key = (mask * (length // 4 + 1))[:length]
                    payload = (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(length, "big")
                if length < 126:
                    head = bytes([b0, length])
                elif length < 65536:
                    head = bytes([b0, 126]) + length.to_bytes(2, "big")
                else:
                    head = bytes([b0, 127]) + length.to_bytes(8, "big")
                dst.write(head + payload)
                await dst.drain()
                frames += 1
                if b0 & 0x0F == 8:
                    break
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self.emit({"event": "relay_closed", "path": path, "role": role, "frames": frames})
            try:
                dst.close()
            except Exception:
                pass

    # ------------------------------------------------------------- control
    async def control(self, line, seq):
        cmd = json.loads(line)
        kind = cmd.get("cmd")
        extra = {}
        if kind == "reply":
            self.scripts.setdefault((cmd.get("method", "GET"), cmd["path"]), []).append(cmd)
        elif kind == "mesh_nodes":
            self.node_count = int(cmd["count"])
        elif kind == "lease":
            self.bad_signature = bool(cmd.get("bad_signature", False))
            self.expired = bool(cmd.get("expired", False))
        elif kind == "sign_lease":
            extra["lease"] = self.lease(cmd.get("device_id", "dev-1"), cmd.get("user_id", "user-1"),
                                        public_key_hex=cmd["public_key_hex"], expired=bool(cmd.get("expired", False)))
        elif kind == "clear":
            self.scripts.clear()
        elif kind == "relay_close":
            self.relay_close_after[cmd["path"]] = int(cmd.get("after_ms", 0))
        elif kind == "relay_close_waiting":
            for path, role in list(self.relay_waiting):
                self.relay_close_waiting(path, role)
        elif kind == "profile":
            self.display_name = cmd["display_name"]
        elif kind == "log":
            self.log_requests = bool(cmd.get("requests", True))
            self.log_signal_frames = bool(cmd.get("signal_frames", True))
        elif kind == "signal":
            if "on_register" in cmd:
                self.on_register = cmd["on_register"]
                self.on_register_scripted = True
            if "on_heartbeat" in cmd:
                self.on_heartbeat = cmd["on_heartbeat"]
        elif kind == "signal_send":
            extra["sent"] = self.signal_send(cmd)
        elif kind == "signal_drop":
            writer = self.signal_writer(cmd)
            extra["sent"] = writer is not None
            if writer is not None:
                writer.transport.abort()
        elif kind == "file":
            self.files.control(cmd)
        elif kind == "punch":
            self.punch.control(cmd)
        elif kind in relay_paths_routes.COMMANDS:
            self.relay_paths.control(cmd)
        elif kind in relay_measure_routes.COMMANDS:
            extra.update(await self.relay_nodes.control(cmd))
        elif kind == "listener":
            await self.set_listener(cmd["host"], bool(cmd.get("up", True)))
        self.emit(dict({"event": "ack", "seq": seq}, **extra))

    async def set_listener(self, host, up):
        entry = self.listeners[host]
        if up and entry[0] is None:
            entry[0] = await asyncio.start_server(self.serve, host, entry[1], ssl=self.tls)
        elif not up and entry[0] is not None:
            entry[0].close()
            await entry[0].wait_closed()
            entry[0] = None


async def hang(reader, writer):
    await asyncio.sleep(3600)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--also-host", action="append", default=[])
    ap.add_argument("--tls-dir", help="serve https and wss; the test authority's certificate goes to DIR/ca.pem")
    args = ap.parse_args()
    cloud = Cloud()
    cloud.tls = tls = tls_files.make_server_context(args.tls_dir, [args.host] + args.also_host) if args.tls_dir else None
    server = await asyncio.start_server(cloud.serve, args.host, args.port, ssl=tls)
    for host in args.also_host:
        if not host.startswith("127."):
            sys.exit("--also-host takes loopback addresses only")
        extra = await asyncio.start_server(cloud.serve, host, 0, ssl=tls)
        cloud.listeners[host] = [extra, extra.sockets[0].getsockname()[1]]
    hang_server = await asyncio.start_server(hang, args.host, 0)
    refused = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    refused.bind((args.host, 0))  # bound, never listening: connects are refused
    cloud.emit({"event": "ready", "port": server.sockets[0].getsockname()[1],
                "authority_pubkey_hex": cloud.pub_hex, "refused_port": refused.getsockname()[1],
                "hang_port": hang_server.sockets[0].getsockname()[1],
                "also": {h: e[1] for h, e in cloud.listeners.items()}})
    loop = asyncio.get_running_loop()
    stdin = asyncio.StreamReader(limit=MAX_BODY)  # a scripted body may be large
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)
    seq = 0
    while True:
        line = await stdin.readline()
        if not line:
            break
        if line.strip():
            seq += 1
            await cloud.control(line, seq)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
