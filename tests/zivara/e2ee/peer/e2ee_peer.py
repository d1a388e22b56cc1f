#!/usr/bin/python3
"""Independent peer for the e2ee tests, written against python3-cryptography (Debian).

Speaks hex lines on stdin/stdout. Modes:
  host        read init frame; write accept frame and transcript; then for each sealed
              record line: open it (c2h) and answer with the reversed plaintext sealed (h2c).
  controller  write init frame; read accept frame; write transcript; write one sealed
              record (c2h, kind 1, b"hello host"); read one record (h2c) and write its
              kind and plaintext.
  oneshot     argv: verify-host <pub> <transcript> <sig> | sign-controller <seed> <transcript> <id>
              | vault-seal <key> <text-hex> | vault-open <key> <sealed> | binding <transcript> <secret-hex>
              | lane <transcript> <n> <record>
"""
import hashlib
import hmac
import os
import struct
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

RAW = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def expand(prk, info):
    return HKDFExpand(hashes.SHA256(), 32, info).derive(prk)


def session_keys(shared, cpub, hpub):
    prk = hmac.new(b"mola-tun-s4s9-w8-grit:" + cpub + hpub, shared, hashlib.sha256).digest()
    return (expand(prk, b"mola-tun-s4s9-w8-a3n"), expand(prk, b"mola-tun-s4s9-w8-n3a"),
            expand(prk, b"mola-tun-s4s9-w8-ledgerbook"))


class Half:
    def __init__(self, key):
        self.aead, self.seq = ChaCha20Poly1305(key), 0

    def seal(self, kind, plain):
        header = b"\x7f" + struct.pack("<Q", self.seq) + bytes([kind])
        nonce = b"\0\0\0\0" + struct.pack("<Q", self.seq)
        self.seq += 1
        return header + self.aead.encrypt(nonce, plain, header)

    def open(self, record):
        assert record[0] == 0x7F and struct.unpack("<Q", record[1:9])[0] == self.seq
        nonce = b"\0\0\0\0" + record[1:9]
        plain = self.aead.decrypt(nonce, record[10:], record[:10])
        self.seq += 1
        return record[9], plain


def say(*parts):
    print(" ".join(parts), flush=True)


def ask():
    return bytes.fromhex(sys.stdin.readline().strip())


def host():
    init = ask()
    assert len(init) == 34 and init[:2] == b"\x7e\x01"
    priv = X25519PrivateKey.generate()
    hpub = priv.public_key().public_bytes(*RAW)
    c2h, h2c, transcript = session_keys(priv.exchange(X25519PublicKey.from_public_bytes(init[2:])), init[2:], hpub)
    say((b"\x7e\x02" + hpub).hex())
    say(transcript.hex())
    recv, send = Half(c2h), Half(h2c)
    for line in sys.stdin:
        if not line.strip():
            break
        kind, plain = recv.open(bytes.fromhex(line.strip()))
        say(send.seal(kind, plain[::-1]).hex())


def controller():
    priv = X25519PrivateKey.generate()
    cpub = priv.public_key().public_bytes(*RAW)
    say((b"\x7e\x01" + cpub).hex())
    accept = ask()
    assert len(accept) == 34 and accept[:2] == b"\x7e\x02"
    c2h, h2c, transcript = session_keys(priv.exchange(X25519PublicKey.from_public_bytes(accept[2:])), cpub, accept[2:])
    say(transcript.hex())
    say(Half(c2h).seal(1, b"hello host").hex())
    kind, plain = Half(h2c).open(ask())
    say(str(kind), plain.hex())


def lane_material(transcript, n):
    prk = hmac.new(b"mola-tun-s4s9-w8-fotos-grit", transcript, hashlib.sha256).digest()
    label = (lambda w8, w7: w8 if n == 0 else w7 + str(n).encode())
    key = expand(prk, label(b"mola-tun-s4s9-w8-fotos-n3a", b"mola-tun-s4s9-w7-fotos-n3a-"))
    ctrl = expand(prk, label(b"mola-tun-s4s9-w8-fotos-qlock", b"mola-tun-s4s9-w7-fotos-qlock-"))
    hostb = expand(prk, label(b"mola-tun-s4s9-w8-fotos-plock", b"mola-tun-s4s9-w7-fotos-plock-"))
    return key, b"\x7e\x11" + ctrl, b"\x7e\x12" + hostb


def oneshot(cmd, *args):
    h = bytes.fromhex
    if cmd == "verify-host":
        pub, transcript, sig = map(h, args)
        try:
            Ed25519PublicKey.from_public_bytes(pub).verify(sig, b"mola-w8-hostsig:" + transcript)
            say("ok")
        except InvalidSignature:
            say("bad")
    elif cmd == "sign-controller":
        seed, transcript, client_id = h(args[0]), h(args[1]), h(args[2])
        key = Ed25519PrivateKey.from_private_bytes(seed)
        say(key.public_key().public_bytes(*RAW).hex(),
            key.sign(b"mola-w8-clientsig:" + transcript + b":" + client_id.strip()).hex())
    elif cmd == "vault-seal":
        nonce = os.urandom(12)
        sealed = ChaCha20Poly1305(h(args[0])).encrypt(nonce, h(args[1]), b"mola-key-crypt-w8")
        say("enc:v1:" + nonce.hex() + ":" + sealed.hex())
    elif cmd == "vault-open":
        nonce_hex, body_hex = args[1][len("enc:v1:"):].split(":", 1)
        say(ChaCha20Poly1305(h(args[0])).decrypt(h(nonce_hex), h(body_hex), b"mola-key-crypt-w8").hex())
    elif cmd == "binding":
        transcript, secret = h(args[0]), h(args[1]).decode().strip()
        normal = "".join(c.upper() if "a" <= c <= "z" else c for c in secret if c != "-" and not c.isspace())
        primary = hmac.new(transcript, secret.encode(), hashlib.sha256).hexdigest()
        secondary = hmac.new(transcript, normal.encode(), hashlib.sha256).hexdigest()
        say(primary if not normal or normal == secret else primary + ":" + secondary)
    elif cmd == "lane":
        key, ctrl, hostb = lane_material(h(args[0]), int(args[1]))
        kind, plain = Half(key).open(h(args[2]))
        say(ctrl.hex(), hostb.hex(), str(kind), plain.hex())


if __name__ == "__main__":
    {"host": host, "controller": controller}.get(sys.argv[1], lambda: oneshot(*sys.argv[1:]))()
