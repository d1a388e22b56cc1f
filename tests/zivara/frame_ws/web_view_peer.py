# A web view stand-in on Debian's python3-websockets (legacy asyncio API):
# connects with an Origin, sends the ticket, prints one line per message
# ("msg <kind> <seq> <len>"), and after its first H.264 message sends a
# given input packet (hex) and an acknowledgement that asks for a key frame.
# usage: web_view_peer.py URL TICKET ORIGIN INPUT_HEX
import asyncio, json, struct, sys
import websockets

def describe(m):
    if m[:4] == b"H264":
        return "h264 %d" % struct.unpack_from("<I", m, 12)[0]
    if len(m) == 7 and m[0] == 0x08:
        return "cursor %d" % m[1]
    if m[0] == 0x13:
        return "audio %d" % struct.unpack_from("<I", m, 8)[0]
    return "still %d" % struct.unpack_from("<I", m, 8)[0]

ACK = bytes([0x11]) + struct.pack("<IBH", 1, 1, 4)

async def main():
    url, ticket, origin = sys.argv[1:4]
    pointer = bytes.fromhex(sys.argv[4])
    async with websockets.connect(url, origin=origin, max_size=2**24, ping_interval=None) as ws:
        await ws.send(json.dumps({"op": "auth", "ticket": ticket}))
        sent = False
        try:
            while True:
                m = await ws.recv()
                print("msg", describe(m), len(m), flush=True)
                if m[:4] == b"H264" and not sent:
                    await ws.send(pointer)
                    await ws.send(ACK)
                    sent = True
        except websockets.ConnectionClosed:
            print("closed", flush=True)

asyncio.run(main())
