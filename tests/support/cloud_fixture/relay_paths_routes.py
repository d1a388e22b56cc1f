"""The cloud fixture's routes for the controller's relay paths (imported by cloud_fixture.py).

The cloud side:
    POST /v1/mesh/relay/session   a ticket for a relay session on this fixture's own relay
        (for the target id trimmed of blanks)
        ("ws://<address dialled>/v1/relay/<session>"), and a `relay_open` for the same session
        sent to the target's signaling connection (the newest one that registered that device
        id), which logs {"event":"relay_open_sent","session_id":S,"target":T}. A target that
        has no open signaling connection gets 409 "... is not currently connected to signaling
        gateway". Scripted replies ("reply") of the route come first, so 503s can precede it.
    {"cmd":"relay_session","relay_node_id":"n1","standby_candidates":[...]}   what later
        tickets name besides the session (default: no node, no candidates); with
        "tickets":[{"relay_node_id":..,"relay_ws_base":"ws://10.0.0.5:9","standby_candidates":[..]},..]
        the next tickets take those, one each, in order: a ticket whose "relay_ws_base" is not
        this fixture's own address sends the host no `relay_open` (nothing may dial it), unless
        it is the address of one of its official relay nodes (relay_measure_routes.py): the
        `relay_open` then names that node's relay and carries its certificate as `relay_cert`.
    An `ephemeral_self_hosted_bridge` on a signaling connection is passed to its target as a
        `relay_open` with "is_self_hosted": true (logged as relay_open_sent as well).

A self-hosted relay (the same listener):
    {"cmd":"self_hosted","access_key":K,"peers":[...],"node_pubkey_hex":H}   from now on
        GET /v1/self-hosted/peers answers {"peers":[...]} when the "x-wevi-relay-key" header is K
        (and a "token" query value, when the request has one, is K too), else 401; GET
        /v1/rendezvous/whoami adds
        "node_pubkey_hex": H (when given) to its answer.
        With "rooms": true its relay acts as the private cloud's rooms: a dial of
        "/v1/relay/<room>" whose "token" is not K is refused with 401 {"error":"invalid relay key"},
        and a controller that finds no host waiting in the room with 404
        {"error":"no host is waiting in room <room>"} (both logged as
        {"event":"relay_refused","path":P,"role":R,"status":S}); a waiting host leg that closes
        is taken out of the room at once (logged as {"event":"relay_left","path":P}). A host leg must then send
        nothing before its controller does (as our host does): a byte read while it waits counts
        as its end.
"""
import asyncio
import json
import secrets
import time
import urllib.parse

COMMANDS = ("relay_session", "self_hosted")


class RelayPaths:
    def __init__(self, cloud, ws_frame):
        self.cloud = cloud
        self.ws_frame = ws_frame  # (op, data) -> one server frame
        self.devices = {}  # device id -> signaling writer of its newest registration
        self.ticket_extra = {"relay_node_id": None, "standby_candidates": []}
        self.next_tickets = []  # one-off shapes of the next tickets
        self.self_hosted = None  # {"access_key", "peers", "node_pubkey_hex", "rooms"}
        self.host_watchers = {}  # done future of a waiting host leg -> the task reading its end

    # ------------------------------------------------------------- control
    def control(self, cmd):
        if cmd["cmd"] == "relay_session":
            self.ticket_extra = {"relay_node_id": cmd.get("relay_node_id"),
                                 "standby_candidates": cmd.get("standby_candidates", [])}
            self.next_tickets = list(cmd.get("tickets", []))
        elif cmd["cmd"] == "self_hosted":
            self.self_hosted = {"access_key": cmd.get("access_key", ""), "peers": cmd.get("peers", []),
                                "node_pubkey_hex": cmd.get("node_pubkey_hex"), "rooms": bool(cmd.get("rooms"))}

    # ------------------------------------------------------------- private cloud rooms
    def rooms_on(self):
        return self.self_hosted is not None and self.self_hosted["rooms"]

    def room_refusal(self, path, query, role, host_waiting):
        """(status, body) refusing a relay dial into a private cloud's room, or None."""
        if not self.rooms_on():
            return None
        tokens = urllib.parse.parse_qs(query).get("token", [])
        if tokens != [self.self_hosted["access_key"]]:
            return 401, {"error": "invalid relay key"}
        if role == "controller" and not host_waiting:
            return 404, {"error": "no host is waiting in room %s" % path[len("/v1/relay/"):]}
        return None

    def watch_waiting_host(self, reader, done, on_left):
        """Calls on_left when the waiting host leg ends (or sends) before a controller claims it."""
        async def watch():
            try:
                await reader.read(1)
            except ConnectionError:
                pass
            self.host_watchers.pop(done, None)
            on_left()
        self.host_watchers[done] = asyncio.get_running_loop().create_task(watch())

    async def claim_waiting_leg(self, leg):
        """True when the waiting leg is still there for its partner; its watcher is stopped."""
        task = self.host_watchers.pop(leg[2], None)
        if task is None:
            return True
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        return task.cancelled()

    # ------------------------------------------------------------- signaling
    def on_signal(self, writer, data):
        try:
            msg = json.loads(data)
            kind, payload = msg.get("type"), msg.get("payload") or {}
        except (ValueError, AttributeError):
            return
        if kind == "register_device":
            device = (payload.get("registration") or {}).get("device_id")
            if device:
                self.devices[device] = writer
        elif kind == "ephemeral_self_hosted_bridge":
            self.send_relay_open(payload.get("target_device_id", ""), payload.get("session_id", ""),
                                 payload.get("relay_ws_url", ""), payload.get("host_token", ""), True)

    def send_relay_open(self, target, session_id, relay_ws_url, host_token, self_hosted, relay_cert=None):
        writer = self.devices.get(target)
        if writer is None or writer not in self.cloud.signal_conns.values():
            return False
        msg = {"type": "relay_open", "payload": {"session_id": session_id, "host_device_id": target,
                                                  "relay_ws_url": relay_ws_url, "host_token": host_token,
                                                  "is_self_hosted": self_hosted}}
        if relay_cert is not None:
            msg["payload"]["relay_cert"] = relay_cert
        writer.write(self.ws_frame(1, json.dumps(msg, separators=(",", ":")).encode()))
        self.cloud.emit({"event": "relay_open_sent", "session_id": session_id, "target": target})
        return True

    # ------------------------------------------------------------- HTTP
    async def answer(self, writer, method, path, query, headers, body):
        """True when one of these routes answered the request."""
        if self.cloud.scripts.get((method, path)):
            return False  # a scripted reply goes first
        if method == "POST" and path == "/v1/mesh/relay/session":
            status, payload = self.relay_session(writer, body)
        elif method == "GET" and path == "/v1/self-hosted/peers" and self.self_hosted is not None:
            status, payload = self.peers(query, headers)
        elif method == "GET" and path == "/v1/rendezvous/whoami" and self.self_hosted is not None \
                and self.self_hosted["node_pubkey_hex"] is not None:
            status, payload = 200, {"observed_ip": writer.get_extra_info("peername")[0],
                                    "node_pubkey_hex": self.self_hosted["node_pubkey_hex"]}
        else:
            return False
        data = json.dumps(payload, separators=(",", ":")).encode()
        writer.write(self.cloud.head(status, len(data), {}) + data)
        await writer.drain()
        return True

    def relay_session(self, writer, body):
        try:
            target = json.loads(body or b"{}").get("target_device_id", "").strip()
        except (ValueError, AttributeError):
            return 400, {"error": "bad request body"}
        host, port = writer.get_extra_info("sockname")[:2]
        # Its own relay is reached the way the cloud is: wss:// when it serves TLS.
        scheme = "wss" if writer.get_extra_info("sslcontext") else "ws"
        own_base = "%s://%s:%d" % (scheme, host, port)
        shape = dict(self.ticket_extra)
        if self.next_tickets:
            shape.update(self.next_tickets.pop(0))
        base = shape.pop("relay_ws_base", own_base)
        session_id = "rs-" + secrets.token_hex(8)
        relay_ws_url = "%s/v1/relay/%s" % (base, session_id)
        host_token, controller_token = "ht-" + secrets.token_hex(8), "ct-" + secrets.token_hex(8)
        if target not in self.devices or self.devices[target] not in self.cloud.signal_conns.values():
            return 409, {"error": "target device %s is not currently connected to signaling gateway" % target}
        node = self.cloud.relay_nodes.serving(base)
        if base == own_base or node is not None:
            self.send_relay_open(target, session_id, relay_ws_url, host_token, False,
                                 node.cert() if node is not None else None)
        ticket = {"session_id": session_id, "target_device_id": target, "relay_ws_url": relay_ws_url,
                  "controller_token": controller_token, "host_token": host_token,
                  "created_at_ms": int(time.time() * 1000), "official_verified": False}
        ticket.update(shape)
        return 200, ticket

    def peers(self, query, headers):
        tokens = urllib.parse.parse_qs(query).get("token", [])
        key = self.self_hosted["access_key"]
        if headers.get("x-wevi-relay-key") != key or any(t != key for t in tokens):
            return 401, {"error": "invalid relay key"}
        return 200, {"peers": self.self_hosted["peers"]}
