#!/usr/bin/python3
"""A TCP service on 127.0.0.1 (or the address given) for tunnel tests.

Modes: "echo" sends every byte back; "zeros" writes up to 1 GiB of zero
bytes to each connection. Prints "listening <port>" once it accepts, then
"echoed <n>" or "sent <n>" with a connection's total after each write.
"""
import socket
import sys
import threading

MODE = sys.argv[1]
ADDR = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"


def serve(conn):
    with conn:
        try:
            total = 0
            if MODE == "echo":
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    conn.sendall(data)
                    total += len(data)
                    print("echoed", total, flush=True)
            else:
                block = bytes(65536)
                for _ in range((1 << 30) // len(block)):
                    conn.sendall(block)
                    total += len(block)
                    print("sent", total, flush=True)
        except OSError:
            pass


srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((ADDR, 0))
srv.listen(16)
print("listening", srv.getsockname()[1], flush=True)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
