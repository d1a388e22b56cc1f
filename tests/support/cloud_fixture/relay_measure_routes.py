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
        "udp_delay_ms" (0), "bad_signature", "expired" (the certificate), "listed" (true).
    {"cmd":"relay_nodes_clear"}   every node stops listening and leaves the listing
    {"cmd":"relay_listing","delay_ms":N}   the built-in listing answers N ms late
    {"cmd":"relay_probe_stats"}   the ack carries "max_in_flight": the most ping and health
        requests the nodes were serving at once since the last such command
Each echo request received logs {"event":"relay_echo","path":H,"nonce":"<16 hex>"} (H: the node's host).
"""
import asyncio
import time

COMMANDS = ("relay_node", "relay_nodes_clear", "relay_listing", "relay_probe_stats")
ECHO_REQUEST, ECHO_REPLY = 0x0A, 0x0B
DEFAULTS = {"ping_status": 200, "ping_delay_ms": 0, "healthz_status": 200, "healthz_delay_ms": 0, "udp": "echo",
            "udp_delay_ms": 0, "bad_signature": False, "expired": False, "listed": True}


class Echo(asyncio.DatagramProtocol):
    def __init__(self, node):
        self.node = node
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if len(data) < 12 or data[:2] != b"WV" or data[2] != ECHO_REQUEST:
            return
        self.node.nodes.cloud.emit({"event": "relay_echo", "path": self.node.host, "nonce": data[4:12][::-1].hex()})
        mode = self.node.knobs["udp"]
        if mode == "silent":
            return
        ip = bytes(int(p) for p in addr[0].split("."))
        reply = b"WV" + bytes([ECHO_REPLY, 1]) + data[4:12] + bytes(8) + addr[1].to_bytes(2, "big") + ip
        reply += bytes(36 - len(reply))
        loop = asyncio.get_running_loop()
        loop.call_later(self.node.knobs["udp_delay_ms"] / 1000, self.node.send_reply, reply, addr, mode)


class Node:
    def __init__(self, nodes, host):
        self.nodes, self.host = nodes, host
        self.knobs = dict(DEFAULTS, node_id="node-" + host)
        self.server = self.udp = self.other = None
        self.port = 0

    async def start(self):
        loop = asyncio.get_running_loop()
        for _ in range(20):  # the TCP port must also be free for UDP
            server = await asyncio.start_server(self.nodes.cloud.serve, self.host, 0)
            port = server.sockets[0].getsockname()[1]
            try:
                self.udp, _ = await loop.create_datagram_endpoint(lambda: Echo(self), local_addr=(self.host, port))
            except OSError:
                server.close()
                continue
            self.server, self.port = server, port
            break
        self.other, _ = await loop.create_datagram_endpoint(asyncio.DatagramProtocol, local_addr=(self.host, 0))

    def send_reply(self, reply, addr, mode):
        (self.other if mode == "other_source" else self.udp).sendto(reply, addr)

    def stop(self):
        for t in (self.udp, self.other):
            if t is not None:
                t.close()
        if self.server is not None:
            self.server.close()

    def ws_url(self):
        return self.knobs.get("ws_url") or "ws://%s:%d" % (self.host, self.port)

    def cert(self):
        now = int(time.time() * 1000)
        issued, expires = (now - 7200000, now - 3600000) if self.knobs["expired"] else (now - 1000, now + 86400000)
        c = {"node_id": self.knobs["node_id"], "display_name": "Relay " + self.host, "region": "test",
             "ws_url": self.ws_url(), "node_pubkey_hex": "ef" * 32, "issued_at_ms": issued, "expires_at_ms": expires}
        text = "wevi-official-relay-v1:%s:%s:%s:%s:%s:%d:%d" % (
            c["node_id"], c["display_name"], c["region"], c["ws_url"], c["node_pubkey_hex"], issued, expires)
        sig = bytearray(self.nodes.cloud.key.sign(text.encode()))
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
        return {"port": node.port, "ws_url": node.ws_url()}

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
