"""File downloads, for the update tests: artifacts served from files the test wrote.

    {"cmd":"file","path":"/files/a.bin","source":"/tmp/x/a.bin","mode":"ranges", ...}

serves GET <path> from the file <source> (read at each request) until replaced by another
"file" command for the same path. Modes:
    "ranges"        a Range "bytes=A-B" gets 206 with "Content-Range: bytes A-B/<size>" and
                    "Accept-Ranges: bytes"; no Range gets 200 with the whole file (the default)
    "whole"         always 200 with the whole file, whatever the Range
    "status"        answers "status" (404, 500, ...) with a short body
    "cut"           200 announcing the whole size, "after" bytes sent, then the connection closed
    "stall"         200 announcing the whole size, "after" bytes sent, then nothing more until
                    the client closes
    "wrong"         as "ranges", with every byte of the file inverted
    "long_segment"  as "ranges", but a 206 for any range other than the first byte carries one
                    byte more than it announces in Content-Range
    "redirect"      302 to "location"
Further fields: "accept_ranges" (text; replaces the "bytes" of "ranges"), "probe_delay_ms"
(a request whose Range is "bytes=0-0" waits this long before its head).
Requests are logged by the service as every request is.
"""
import asyncio

CHUNK = 256 * 1024
INVERT = bytes(255 - i for i in range(256))
REASONS = {200: "OK", 206: "Partial Content", 302: "Found", 404: "Not Found", 500: "Internal Server Error",
           401: "Unauthorized", 403: "Forbidden", 503: "Service Unavailable"}


class FileRoutes:
    def __init__(self):
        self.files = {}  # path -> command

    def control(self, cmd):
        self.files[cmd["path"]] = cmd

    @staticmethod
    def head(status, length, extra):
        lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Whatever")), "Content-Length: %d" % length,
                 "Content-Type: application/octet-stream"]
        lines += ["%s: %s" % kv for kv in extra]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    @staticmethod
    def parse_range(value, size):
        if not value or not value.startswith("bytes="):
            return None
        first, _, last = value[len("bytes="):].partition("-")
        try:
            a = int(first)
            b = int(last) if last else size - 1
        except ValueError:
            return None
        if a > b or a >= size:
            return None
        return a, min(b, size - 1)

    @staticmethod
    async def send_file(writer, source, start, count, invert=False, extra_byte=False):
        with open(source, "rb") as f:
            f.seek(start)
            left = count
            while left > 0:
                data = f.read(min(CHUNK, left))
                if not data:
                    break
                left -= len(data)
                if invert:
                    data = data.translate(INVERT)
                writer.write(data)
                await writer.drain()
        if extra_byte:
            writer.write(b"!")
            await writer.drain()

    async def answer(self, reader, writer, method, path, headers):
        """None when the path is not a file route; else whether the connection stays open."""
        cmd = self.files.get(path)
        if cmd is None or method != "GET":
            return None
        mode = cmd.get("mode", "ranges")
        rng_header = headers.get("range", "")
        if cmd.get("probe_delay_ms") and rng_header == "bytes=0-0":
            await asyncio.sleep(cmd["probe_delay_ms"] / 1000)
        if mode == "status":
            body = b"unavailable"
            writer.write(self.head(int(cmd["status"]), len(body), []) + body)
            await writer.drain()
            return True
        if mode == "redirect":
            writer.write(self.head(302, 0, [("Location", cmd["location"])]))
            await writer.drain()
            return True
        source = cmd["source"]
        with open(source, "rb") as f:
            size = f.seek(0, 2)
        if mode in ("cut", "stall"):
            after = min(int(cmd.get("after", 0)), size)
            writer.write(self.head(200, size, []))
            await self.send_file(writer, source, 0, after)
            if mode == "stall":
                await reader.read()  # until the client gives up
            return False
        if mode == "whole":
            writer.write(self.head(200, size, []))
            await self.send_file(writer, source, 0, size)
            return True
        accept = [("Accept-Ranges", cmd.get("accept_ranges", "bytes"))] if cmd.get("accept_ranges", "bytes") else []
        rng = self.parse_range(rng_header, size)
        invert = mode == "wrong"
        if rng is None:
            writer.write(self.head(200, size, accept))
            await self.send_file(writer, source, 0, size, invert)
            return True
        a, b = rng
        longer = mode == "long_segment" and (a, b) != (0, 0)
        extra = accept + [("Content-Range", "bytes %d-%d/%d" % (a, b, size))]
        writer.write(self.head(206, b - a + 1 + (1 if longer else 0), extra))
        await self.send_file(writer, source, a, b - a + 1, invert, longer)
        return True
