#!/usr/bin/python3
"""A splicing WebSocket relay for host server tests.

Connections to /v1/relay/<id>?side=host and /v1/relay/<id>?side=ctl with the
same <id> are paired and every message is passed on unchanged both ways.
Every upgrade answer carries "x-wevi-relay-caps" with the lane count given on
the command line. Prints "listening <port>" once it accepts connections,
"spliced <path>" when a pair is joined and "closed <path> <side> <messages>"
when the messages of one side end. A third argument
names a path whose first host message (a lane's binding frame) is passed on
with one bit flipped.
"""
import asyncio
import json
import sys
import urllib.parse

import websockets

LANES = int(sys.argv[1]) if len(sys.argv) > 1 else 1
PROTOCOL = int(sys.argv[2]) if len(sys.argv) > 2 else 2
SPOILED_PATH = sys.argv[3] if len(sys.argv) > 3 else None
waiting = {}


def caps_header(path, request_headers):
    caps = {
        "protocol_version": PROTOCOL,
        "max_parallel_lanes": LANES,
        "supports_raw_stream": False,
        "supports_udp_fast": False,
        "supports_diag_speedtest": False,
        "socket_buf_mb": 4,
        "effective_session_kbps": None,
    }
    return [("x-wevi-relay-caps", json.dumps(caps))]


async def pump(src, dst, key, side):
    count = 0
    try:
        async for message in src:
            if count == 0 and side == "host" and key == SPOILED_PATH and isinstance(message, bytes):
                message = bytes([message[0] ^ 1]) + message[1:]
            count += 1
            await dst.send(message)
    except websockets.ConnectionClosed:
        pass
    finally:
        print(f"closed {key} {side} {count}", flush=True)
        await dst.close()


async def handler(ws, path):
    parsed = urllib.parse.urlparse(path)
    key = parsed.path
    side = urllib.parse.parse_qs(parsed.query).get("side", [""])[0]
    other_side = "ctl" if side == "host" else "host"
    peer = waiting.pop((key, other_side), None)
    if peer is None:
        done = asyncio.get_running_loop().create_future()
        waiting[(key, side)] = (ws, done)
        print(f"waiting {key} {side}", flush=True)
        await done
        return
    other, done = peer
    print(f"spliced {key}", flush=True)
    await asyncio.gather(pump(ws, other, key, side), pump(other, ws, key, other_side))
    done.set_result(None)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, extra_headers=caps_header, ping_interval=None,
                                max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"listening {port}", flush=True)
        await asyncio.Future()


asyncio.run(main())
