"""Single sign-on through a real browser, for the application's sign-in tests.

Routes (a scripted reply of the same route goes first):
    POST /v1/auth/app-sso/start         a ticket whose page is served here; the body's
                                        challenge and loopback_port are kept with it
    GET  /v1/auth/app-sso/<t>/authorize the approval page (text/html): its script calls
                                        http://127.0.0.1:<loopback_port>/ (the application's
                                        wake-up listener), then approves the ticket
    POST /v1/auth/app-sso/<t>/approve   marks the ticket approved; logs
                                        {"event":"sso_approved","ticket":T,"woke":B}, B telling
                                        whether the page reached the wake-up listener
    POST /v1/auth/app-sso/<t>/poll      "pending" until approved, then "approved" with a
                                        signed-in login for the device; a code_verifier whose
                                        SHA-256 is not the start's challenge gets 400
Other tickets' polls fall through to the built-in "pending".
"""
import hashlib
import json
import secrets
import time

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>pending</title></head><body>
<p>Sign-in approval</p>
<script>
const port = %d;
const ticket = %s;
async function run() {
  let woke = false;
  try {
    await fetch("http://127.0.0.1:" + port + "/", {mode: "no-cors", cache: "no-store"});
    woke = true;
  } catch (e) {}
  await fetch("/v1/auth/app-sso/" + ticket + "/approve?woke=" + woke, {method: "POST"});
  document.title = "approved";
}
run();
</script>
</body></html>
"""


class SsoRoutes:
    def __init__(self, cloud):
        self.cloud = cloud
        self.tickets = {}  # ticket -> {"challenge", "port", "device_id", "public_key_hex", "approved"}

    def ticket_of(self, path, suffix):
        prefix = "/v1/auth/app-sso/"
        if not (path.startswith(prefix) and path.endswith(suffix)):
            return None
        t = path[len(prefix):-len(suffix)]
        return t if t in self.tickets else None

    async def answer(self, writer, method, path, query, headers, body):
        """True when one of these routes answered the request."""
        if self.cloud.scripts.get((method, path)):
            return False
        ctype = "application/json"
        if method == "POST" and path == "/v1/auth/app-sso/start":
            status, payload = self.start(headers, body)
        elif method == "GET" and self.ticket_of(path, "/authorize"):
            t = self.ticket_of(path, "/authorize")
            status, ctype = 200, "text/html; charset=utf-8"
            payload = PAGE % (self.tickets[t]["port"] or 0, json.dumps(t))
        elif method == "POST" and self.ticket_of(path, "/approve"):
            t = self.ticket_of(path, "/approve")
            self.tickets[t]["approved"] = True
            self.cloud.emit({"event": "sso_approved", "ticket": t, "woke": "woke=true" in query})
            status, payload = 200, {"ok": True}
        elif method == "POST" and self.ticket_of(path, "/poll"):
            status, payload = self.poll(self.ticket_of(path, "/poll"), body)
        else:
            return False
        data = payload.encode() if isinstance(payload, str) else json.dumps(payload, separators=(",", ":")).encode()
        head = ("HTTP/1.1 %d OK\r\nContent-Length: %d\r\nContent-Type: %s\r\nCache-Control: no-store\r\n\r\n"
                % (status, len(data), ctype))
        writer.write(head.encode("latin-1") + data)
        await writer.drain()
        return True

    def start(self, headers, body):
        try:
            req = json.loads(body or b"{}")
        except ValueError:
            return 400, {"error": "bad start body"}
        t = "sso-" + secrets.token_hex(6)
        self.tickets[t] = {"challenge": req.get("code_challenge_sha256", ""), "port": req.get("loopback_port"),
                           "device_id": req.get("device_id", ""), "public_key_hex": req.get("public_key_hex", ""),
                           "approved": False}
        origin = "http://" + headers.get("host", "127.0.0.1")
        return 200, {"ticket_id": t, "verification_code": t[-4:].upper(),
                     "authorize_url": origin + "/v1/auth/app-sso/" + t + "/authorize", "control_origin": origin,
                     "expires_at_ms": int(time.time() * 1000) + 600000, "oauth_providers": []}

    def poll(self, t, body):
        entry = self.tickets[t]
        try:
            req = json.loads(body or b"{}")
        except ValueError:
            req = {}
        verifier = req.get("code_verifier", "")
        if hashlib.sha256(verifier.encode()).hexdigest() != entry["challenge"]:
            return 400, {"error": "bad verifier"}
        if not entry["approved"]:
            return 200, {"status": "pending"}
        login = self.cloud.login(entry["device_id"])
        login["lease"] = self.cloud.lease(entry["device_id"], public_key_hex=entry["public_key_hex"] or "ab" * 32)
        return 200, {"status": "approved", "approved_email": "user@example.test", "approved_name": "Fixture User",
                     "trust_mode": "trusted", "idle_timeout_mins": 30, "login": login}
