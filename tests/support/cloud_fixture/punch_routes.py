"""The test cloud's part in a hole-punch exchange (used by cloud_fixture.py).

On the signaling WebSocket it remembers which connection registered which device
("register_device") and which controller authenticated on which ("authenticate_session"). A
"punch_hole_request" is logged as

    {"event":"punch_request","conn":N,"target":T,"session_id":S,"controller_addrs":[...]}

and, by default, forwarded to the connection that registered the target as "punch_hole_offer"
{"session_id":S,"controller_device_id":<the requester's>,"peer_addrs":<its addresses>}, logged as
{"event":"punch_offer","conn":M,"session_id":S}. Without such a connection the requester gets
{"type":"error","payload":{"code":"target_offline","message":"target device offline"}}. The host's
"punch_hole_ready" of that session is sent back to the requester unchanged (logged as
{"event":"punch_forwarded","conn":N,"session_id":S}); one of an unknown session is dropped.

    {"cmd":"punch", ...}   how the next request is handled (each command serves one request, in
                           the order given; when none is left, requests are forwarded):
        "silent": true              neither forwarded nor answered
        "answer": [addrs]           the cloud answers itself with these host addresses
        "error": "text"             the cloud answers with an error of that message
        "close": true               the requester's connection is closed, unanswered
        "preface": <envelope>       sent to the requester before the answer
        "foreign": [addrs]          a "punch_hole_ready" for another session id, with these
                                    addresses, sent to the requester before the answer
        "add_host_addrs": [addrs]   appended to a forwarded answer (the host as the cloud sees it)
        "delay_ms": N               the answer (and what goes before it) waits N ms
"""
import asyncio
import json
import uuid


class PunchRoutes:
    def __init__(self, cloud, ws_frame):
        self.cloud = cloud
        self.ws_frame = ws_frame
        self.devices = {}      # device id -> conn that registered it
        self.controllers = {}  # conn -> controller device id
        self.pending = {}      # session id -> (requester conn, script)
        self.scripts = []

    def control(self, cmd):
        self.scripts.append(cmd)

    def send(self, conn, envelope):
        writer = self.cloud.signal_conns.get(conn)
        if writer is None:
            return
        writer.write(self.ws_frame(1, json.dumps(envelope, separators=(",", ":")).encode()))

    def answer(self, conn, script, envelope):
        """Sends `envelope` (none: nothing) to the requester, after the script's extras."""
        def go():
            if "preface" in script:
                self.send(conn, script["preface"])
            if "foreign" in script:
                self.send(conn, {"type": "punch_hole_ready",
                                 "payload": {"target_device_id": "", "session_id": str(uuid.uuid4()),
                                             "host_addrs": script["foreign"]}})
            if envelope is not None:
                self.send(conn, envelope)
        delay = int(script.get("delay_ms", 0))
        if delay > 0:
            asyncio.get_running_loop().call_later(delay / 1000.0, go)
        else:
            go()

    def on_text(self, conn, writer, data):
        try:
            msg = json.loads(data)
            kind, payload = msg.get("type"), msg.get("payload") or {}
        except (ValueError, AttributeError):
            return
        if kind == "register_device":
            device = (payload.get("registration") or {}).get("device_id")
            if device:
                self.devices[device] = conn
        elif kind == "authenticate_session":
            self.controllers[conn] = payload.get("controller_device_id", "")
        elif kind == "punch_hole_request":
            self.request(conn, payload)
        elif kind == "punch_hole_ready":
            self.ready(conn, payload)

    def request(self, conn, payload):
        target, sid = payload.get("target_device_id", ""), payload.get("session_id", "")
        addrs = payload.get("controller_addrs", [])
        self.cloud.emit({"event": "punch_request", "conn": conn, "target": target, "session_id": sid,
                         "controller_addrs": addrs})
        script = self.scripts.pop(0) if self.scripts else {}
        if script.get("silent"):
            return
        if script.get("close"):
            writer = self.cloud.signal_conns.get(conn)
            if writer is not None:
                writer.write(self.ws_frame(8, b""))
                writer.close()
            return
        if "answer" in script:
            self.answer(conn, script, {"type": "punch_hole_ready",
                                       "payload": {"target_device_id": target, "session_id": sid,
                                                   "host_addrs": script["answer"]}})
            return
        if "error" in script:
            self.answer(conn, script, {"type": "error", "payload": {"code": "punch_refused",
                                                                    "message": script["error"]}})
            return
        host = self.devices.get(target)
        if host is None or host not in self.cloud.signal_conns:
            self.answer(conn, script, {"type": "error", "payload": {"code": "target_offline",
                                                                    "message": "target device offline"}})
            return
        self.pending[sid] = (conn, script)
        self.send(host, {"type": "punch_hole_offer",
                         "payload": {"session_id": sid, "controller_device_id": self.controllers.get(conn, ""),
                                     "peer_addrs": addrs}})
        self.cloud.emit({"event": "punch_offer", "conn": host, "session_id": sid})

    def ready(self, conn, payload):
        sid = payload.get("session_id", "")
        if sid not in self.pending:
            return
        requester, script = self.pending.pop(sid)
        payload = dict(payload)
        payload["host_addrs"] = list(payload.get("host_addrs", [])) + list(script.get("add_host_addrs", []))
        self.answer(requester, script, {"type": "punch_hole_ready", "payload": payload})
        self.cloud.emit({"event": "punch_forwarded", "conn": requester, "session_id": sid})
