# A stand-in for the graphical application's gateway whose answers a test chooses.
# Usage: python3 scripted_gateway.py PLAN.json LOG [PORT]
#   PLAN: {"health": status of GET /healthz and of the clients' probe (a POSTed "ping",
#   answered with an empty result when 2xx), "answers": [{"status", "headers", "body"}]}:
#   the other POSTs get the answers in order, the last one again when they run out; an
#   answer with "hang": true is never sent (its connection stays open, the others are
#   served).
#   LOG: one JSON line per POST but the probe's: {"headers": [[name, value]...], "body": text}.
# Prints "listening on 127.0.0.1:<port>" once it accepts.
import http.server
import json
import sys
import threading

plan = json.load(open(sys.argv[1]))
log_path = sys.argv[2]
answers = plan.get("answers", [])
served = [0]


class Gateway(http.server.BaseHTTPRequestHandler):
    def answer(self, status, headers, body):
        data = body.encode("utf-8", "surrogateescape")
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer(plan.get("health", 200) if self.path == "/healthz" else 404, {}, "")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        try:
            request = json.loads(body)
        except ValueError:
            request = None
        if isinstance(request, dict) and request.get("method") == "ping":
            status = plan.get("health", 200)
            reply = {"jsonrpc": "2.0", "id": request.get("id"), "result": {}}
            self.answer(status, {"Content-Type": "application/json"}, json.dumps(reply) if status < 300 else "")
            return
        with open(log_path, "a") as log:
            log.write(json.dumps({"headers": list(self.headers.items()), "body": body}) + "\n")
        a = answers[min(served[0], len(answers) - 1)]
        served[0] += 1
        if a.get("hang"):
            threading.Event().wait()
        self.answer(a["status"], a.get("headers", {}), a.get("body", ""))

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer.daemon_threads = True
srv = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[3]) if len(sys.argv) > 3 else 0), Gateway)
print("listening on 127.0.0.1:%d" % srv.server_port, flush=True)
srv.serve_forever()
