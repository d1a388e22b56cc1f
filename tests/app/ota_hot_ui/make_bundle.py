#!/usr/bin/env python3
"""Writes one crafted UI bundle archive: make_bundle.py CASE OUT.

Headers are made by tarfile and then changed where a case needs a field
tarfile would not write (base-256 sizes, raw size texts, bare long-name
payloads); the checksum is put right again so that GNU tar reads them too.
"""
import gzip
import io
import sys
import tarfile

BLOCK = 512
MIB = 1 << 20


def header(name, size=0, kind=tarfile.REGTYPE, linkname=""):
    info = tarfile.TarInfo(name)
    info.size = size
    info.type = kind
    info.linkname = linkname
    info.mode = 0o644
    return bytearray(info.tobuf(format=tarfile.USTAR_FORMAT if len(name) <= 100 else tarfile.GNU_FORMAT))


def raw_header(name, size_field, kind=b"0"):
    """A ustar header whose 12-byte size field is given as bytes."""
    block = bytearray(header("placeholder"))
    block[0:100] = name.encode().ljust(100, b"\0")[:100]
    block[124:136] = size_field
    block[156:157] = kind
    return fix_checksum(block)


def fix_checksum(block):
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block[:BLOCK])
    return block


def payload(data):
    return data + b"\0" * ((BLOCK - len(data) % BLOCK) % BLOCK)


def entry(name, data=b"", kind=tarfile.REGTYPE, linkname=""):
    return bytes(header(name, len(data), kind, linkname)) + payload(data)


def long_name(name_bytes):
    return bytes(raw_header("././@LongLink", b"%011o\0" % len(name_bytes), b"L")) + payload(name_bytes)


def end():
    return b"\0" * (2 * BLOCK)


def deep_name(total):
    """A path of `total` bytes in pieces of at most 200 bytes."""
    pieces, left = [], total
    while left > 0:
        n = min(200, left)
        if left - n == 1:  # never leave a one-byte remainder after a slash
            n -= 1
        pieces.append("d" * n)
        left -= n + 1
    name = "/".join(pieces)
    return name[:total]


def build(case):
    ok_file = entry("index.html", b"<p>ok</p>")
    if case == "base256":
        data = b"b" * 1000
        block = bytearray(header("big.bin", 1000))
        block[124:136] = b"\x80" + b"\0" * 3 + (1000).to_bytes(8, "big")
        return bytes(fix_checksum(block)) + payload(data) + end()
    if case == "octal_blank":
        return bytes(raw_header("a.txt", b"0000001750 \0")) + payload(b"x" * 1000) + end()
    if case == "octal_plus":
        return bytes(raw_header("a.txt", b"+17\0".ljust(12, b"\0"))) + payload(b"y" * 15) + end()
    if case == "octal_minus":
        return bytes(raw_header("a.txt", b"-1\0".ljust(12, b"\0"))) + payload(b"z") + end()
    if case in ("long4096", "long4097"):
        n = 4096 if case == "long4096" else 4097
        name = deep_name(n).encode()
        return long_name(name) + entry("short-name-ignored", b"deep") + ok_file + end()
    if case.startswith("unsafe:"):
        return ok_file + entry(case[len("unsafe:"):], b"x") + end()
    if case == "symlink":
        return ok_file + entry("link", kind=tarfile.SYMTYPE, linkname="index.html") + end()
    if case == "hardlink":
        return ok_file + entry("hard", kind=tarfile.LNKTYPE, linkname="index.html") + end()
    if case == "symlink_unsafe":
        return ok_file + entry("../link", kind=tarfile.SYMTYPE, linkname="/etc/passwd") + end()
    if case in ("files2048", "files2049"):
        n = 2048 if case == "files2048" else 2049
        body = entry("dir/", kind=tarfile.DIRTYPE)
        return body + b"".join(entry("f/%04d.txt" % i, b"%d" % i) for i in range(n)) + end()
    if case in ("size48", "size48plus1", "size48pax"):
        size = 48 * MIB + (1 if case == "size48plus1" else 0)
        pax = entry("pax", b"1", kind=tarfile.XHDTYPE) if case == "size48pax" else b""
        return pax + entry("big.bin", b"\0" * size) + end()
    if case == "only_dirs":
        return entry("a/", kind=tarfile.DIRTYPE) + entry("a/b/", kind=tarfile.DIRTYPE) + end()
    if case == "dot_entries":
        return (entry("./", kind=tarfile.DIRTYPE) + entry("./index.html", b"i") +
                entry("./assets/main.js", b"m") + entry("/etc/x", b"e") + end())
    if case == "endless_headers":
        return b"".join(entry("pax%d" % i, kind=tarfile.XHDTYPE) for i in range(9000)) + ok_file + end()
    if case == "bomb":
        return bytes(raw_header("bomb.bin", b"%011o\0" % (200 * MIB))) + b"\0" * (70 * MIB)
    if case == "cut_header":
        return ok_file + entry("second.txt", b"2")[:300]
    if case == "cut_payload":
        return ok_file + entry("second.txt", b"2" * 2000)[:BLOCK + 700]
    if case == "overwrite":
        return entry("a.txt", b"first") + entry("a.txt", b"second") + end()
    raise SystemExit("unknown case " + case)


def main():
    case, out = sys.argv[1], sys.argv[2]
    raw = build(case)
    if out.endswith(".tar"):
        open(out, "wb").write(raw)
        return
    buf = io.BytesIO()
    with gzip.GzipFile(fileobj=buf, mode="wb", compresslevel=1, mtime=0) as gz:
        gz.write(raw)
    data = buf.getvalue()
    if len(sys.argv) > 3:  # the gzip stream itself cut after this many bytes
        data = data[: int(sys.argv[3])]
    open(out, "wb").write(data)


main()
