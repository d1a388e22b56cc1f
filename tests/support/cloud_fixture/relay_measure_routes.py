"""Official relay nodes of the test cloud: what a controller measures before it asks for a relay.

Each node is a listener of the fixture on a loopback address of its own (the full service, so it
also pairs relay legs) plus a UDP echo on the same port. The listing GET /v1/mesh/relay/nodes
answers the nodes' certificates, signed with the cloud's authority key, in the order the nodes
were made.

Control commands (see cloud_fixture.py for how they are sent and acknowledged):
    {"cmd":"relay_node","host":"127.0.0.21", knobs...}   make the node on that loopback address,
        or change the knobs of the one there; the ack carries "port" (TCP and UDP) and "ws_url".
        Knobs: "node_id" ("node-<host>"), "ws_url" (the text put in the certificate; default
        "ws://<host>:<port>"), "ping_status" (200) and "ping_delay_ms" (0) of
        GET /v1/diag/ping, "healthz_status" (200) and "healthz_delay_ms" (0) of GET /healthz,
        "udp": "echo" | "silent" | "other_source" (the reply comes from another port),
        "udp_delay_ms" (0), "bad_signature", "expired", "foreign_authority" (the certificate:
        signed by a key other than the cloud's), "listed" (true).
    {"cmd":"relay_nodes_clear"}   every node stops listening and leaves the listing
    {"cmd":"relay_listing","delay_ms":N}   the built-in listing answers N ms late
    {"cmd":"relay_probe_stats"}   the ack carries "max_in_flight": the most ping and health
        requests the nodes were serving at once since the last such command
Each echo request received logs {"event":"relay_echo","path":H,"nonce":"<16 hex>"} (H: the node's host),
unless request logging was off at the last relay command. The echoes run in a child process of
their own (ended with the fixture), so that the HTTP side never holds one back.
"""
import asyncio
import heapq
import json
import os
import select
import socket
import sys
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

COMMANDS = ("relay_node", "relay_nodes_clear", "relay_listing", "relay_probe_stats")
ECHO_REQUEST, ECHO_REPLY = 0x0A, 0x0B
DEFAULTS = {"ping_status": 200, "ping_delay_ms": 0, "healthz_status": 200, "healthz_delay_ms": 0, "udp": "echo",
            "udp_delay_ms": 0, "bad_signature": False, "expired": False, "foreign_authority": False, "listed": True}
UDP_KNOBS = ("udp", "udp_delay_ms")


def echo_reply(data, addr):
    """The reply to an echo request from addr: the nonce, the sender's port and IPv4 address."""
    ip = bytes(int(p) for p in addr[0].split("."))
    reply = b"WV" + bytes([ECHO_REPLY, 1]) + data[4:12] + bytes(8) + addr[1].to_bytes(2, "big") + ip
    return reply + bytes(36 - len(reply))


def echo_worker(ctrl, log):
    """The UDP echoes of every node, in a process of their own, so that a busy HTTP side of
    the fixture never holds an echo back. ctrl brings {"host", knobs...} lines, a node's first
    with its two sockets (echo, other source) attached; it ends when ctrl closes."""
    nodes = {}  # echo socket -> [host, other socket, knobs]
    due = []  # (time, seq, socket, reply, addr)
    seq = 0
    while True:
        wait = max(0.0, due[0][0] - time.monotonic()) if due else None
        ready, _, _ = select.select([ctrl] + list(nodes), [], [], wait)
        while due and due[0][0] <= time.monotonic():
            _, _, sock, reply, addr = heapq.heappop(due)
            sock.sendto(reply, addr)
        for r in ready:
            if r is ctrl:
                msg, fds, _, _ = socket.recv_fds(ctrl, 65536, 2)
                if not msg:
                    return
                cmd = json.loads(msg)
                log = cmd.get("log", log)
                if cmd.get("close"):
                    for sock in [k for k, v in nodes.items() if v[0] == cmd["host"]]:
                        nodes.pop(sock)[1].close()
                        sock.close()
                    continue
                if fds:
                    pair = [socket.socket(fileno=fd) for fd in fds]
                    nodes[pair[0]] = [cmd["host"], pair[1], dict(DEFAULTS)]
                for entry in nodes.values():
                    if entry[0] == cmd["host"]:
                        entry[2].update({k: v for k, v in cmd.items() if k in UDP_KNOBS})
                continue
            try:
                data, addr = r.recvfrom(2048)
            except OSError:
                continue
            host, other, knobs = nodes[r]
            if len(data) < 12 or data[:2] != b"WV" or data[2] != ECHO_REQUEST:
                continue
            if log:
                line = {"event": "relay_echo", "path": host, "nonce": data[4:12][::-1].hex()}
                os.write(1, (json.dumps(line, separators=(",", ":")) + "\n").encode())
            if knobs["udp"] == "silent":
                continue
            sock = other if knobs["udp"] == "other_source" else r
            if knobs["udp_delay_ms"]:
                seq += 1
                heapq.heappush(due, (time.monotonic() + knobs["udp_delay_ms"] / 1000, seq, sock, echo_reply(data, addr),
                                     addr))
            else:
                sock.sendto(echo_reply(data, addr), addr)


class Node:
    def __init__(self, nodes, host):
        self.nodes, self.host = nodes, host
        self.knobs = dict(DEFAULTS, node_id="node-" + host)
        self.server = None
        self.port = 0

    async def start(self):
        for _ in range(20):  # the TCP port must also be free for UDP
            server = await asyncio.start_server(self.nodes.cloud.serve, self.host, 0)
            port = server.sockets[0].getsockname()[1]
            echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                echo.bind((self.host, port))
            except OSError:
                echo.close()
                server.close()
                continue
            other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            other.bind((self.host, 0))
            self.server, self.port = server, port
            self.nodes.to_worker({"host": self.host}, [echo, other])
            break

    def stop(self):
        if self.server is not None:
            self.server.close()
        self.nodes.to_worker({"host": self.host, "close": True})

    def ws_url(self):
        return self.knobs.get("ws_url") or "ws://%s:%d" % (self.host, self.port)

    def cert(self):
        now = int(time.time() * 1000)
        issued, expires = (now - 7200000, now - 3600000) if self.knobs["expired"] else (now - 1000, now + 86400000)
        c = {"node_id": self.knobs["node_id"], "display_name": "Relay " + self.host, "region": "test",
             "ws_url": self.ws_url(), "node_pubkey_hex": "ef" * 32, "issued_at_ms": issued, "expires_at_ms": expires}
        text = "wevi-official-relay-v1:%s:%s:%s:%s:%s:%d:%d" % (
            c["node_id"], c["display_name"], c["region"], c["ws_url"], c["node_pubkey_hex"], issued, expires)
        key = self.nodes.foreign_key if self.knobs["foreign_authority"] else self.nodes.cloud.key
        sig = bytearray(key.sign(text.encode()))
        if self.knobs["bad_signature"]:
            sig[0] ^= 1
        c["signature_hex"] = bytes(sig).hex()
        return c


class RelayNodes:
    def __init__(self, cloud):
        self.cloud = cloud
        self.nodes = {}  # host -> Node, in the order made
        self.listing_delay_ms = 0
        self.in_flight = self.max_in_flight = 0
        self.ctrl = None  # to the echo process, made with the first node
        self.foreign_key = Ed25519PrivateKey.generate()  # an authority no client trusts

    def to_worker(self, cmd, socks=()):
        if self.ctrl is None:
            self.ctrl, child = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            if os.fork() == 0:  # the child keeps only its control socket and the output
                for fd in map(int, os.listdir("/proc/self/fd")):
                    if fd not in (1, 2, child.fileno()):
                        try:
                            os.close(fd)
                        except OSError:
                            pass
                try:
                    echo_worker(child, self.cloud.log_requests)
                finally:
                    os._exit(0)
            child.close()
        cmd = dict(cmd, log=self.cloud.log_requests)
        socket.send_fds(self.ctrl, [json.dumps(cmd).encode()], [x.fileno() for x in socks])
        for x in socks:
            x.close()

    async def control(self, cmd):
        """The ack's extra members of one of COMMANDS."""
        if cmd["cmd"] == "relay_listing":
            self.listing_delay_ms = int(cmd.get("delay_ms", 0))
            return {}
        if cmd["cmd"] == "relay_probe_stats":
            most, self.max_in_flight = self.max_in_flight, self.in_flight
            return {"max_in_flight": most}
        if cmd["cmd"] == "relay_nodes_clear":
            for node in self.nodes.values():
                node.stop()
            self.nodes.clear()
            return {}
        host = cmd["host"]
        if not host.startswith("127."):
            raise ValueError("relay nodes take loopback addresses only")
        node = self.nodes.get(host)
        if node is None:
            node = self.nodes[host] = Node(self, host)
            await node.start()
        node.knobs.update({k: v for k, v in cmd.items() if k not in ("cmd", "host")})
        self.to_worker(dict({"host": host}, **{k: v for k, v in cmd.items() if k in UDP_KNOBS}))
        return {"port": node.port, "ws_url": node.ws_url()}

    def serving(self, ws_base):
        """The node listening at ws_base ("ws://<host>:<port>"), or None."""
        for node in self.nodes.values():
            if node.server is not None and ws_base == "ws://%s:%d" % (node.host, node.port):
                return node
        return None

    def builtin(self, method, path):
        """The listing, or None for other routes."""
        if (method, path) != ("GET", "/v1/mesh/relay/nodes"):
            return None
        return 200, {"authority_pubkey_hex": self.cloud.pub_hex,
                     "nodes": [n.cert() for n in self.nodes.values() if n.knobs["listed"]]}

    async def serve_probe(self, writer, method, path):
        """Answers the ping and health routes on a node's listener; False for anything else (the
        listing's delay is taken here, its reply by the cloud's own routes)."""
        if (method, path) == ("GET", "/v1/mesh/relay/nodes") and self.listing_delay_ms:
            await asyncio.sleep(self.listing_delay_ms / 1000)
        if method != "GET" or path not in ("/v1/diag/ping", "/healthz"):
            return False
        host, port = writer.get_extra_info("sockname")[:2]
        node = self.nodes.get(host)
        if node is None or node.port != port:
            return False
        name = "ping" if path == "/v1/diag/ping" else "healthz"
        self.in_flight += 1
        self.max_in_flight = max(self.max_in_flight, self.in_flight)
        try:
            if node.knobs[name + "_delay_ms"]:
                await asyncio.sleep(node.knobs[name + "_delay_ms"] / 1000)
        finally:
            self.in_flight -= 1
        writer.write(self.cloud.head(node.knobs[name + "_status"], 2, {}) + b"{}")
        await writer.drain()
        return True
