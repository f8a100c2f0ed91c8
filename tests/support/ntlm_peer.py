"""An HTTP server on 127.0.0.1 that demands NTLM and verifies the answer.

Usage: ntlm_peer.py PORT USER PASSWORD DOMAIN

Each connection goes through the three legs (negotiate, challenge,
authenticate) on its own; the NTLMv2 answer is checked by recomputing its
proof with the known password (ntlm_auth's NTOWFv2). An authenticated
connection serves its later requests without a header, as Windows servers
do. A request that carries any other Authorization scheme is refused with
400. The body of a success names the user, the domain and how many requests
the connection has served, so that a test can see the connection kept.
"""

import base64
import hashlib
import hmac
import os
import struct
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from ntlm_auth import compute_hash

PORT, USER, PASSWORD, DOMAIN = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

NEGOTIATE_UNICODE = 0x00000001
REQUEST_TARGET = 0x00000004
NEGOTIATE_NTLM = 0x00000200
TARGET_TYPE_DOMAIN = 0x00010000
EXTENDED_SESSION_SECURITY = 0x00080000  # libcurl answers with NTLMv2 only when offered this
NEGOTIATE_TARGET_INFO = 0x00800000


def av_pair(av_id, text):
    value = text.encode("utf-16-le")
    return struct.pack("<HH", av_id, len(value)) + value


def challenge_message(server_challenge):
    target = DOMAIN.encode("utf-16-le")
    info = av_pair(2, DOMAIN) + av_pair(1, "PEER") + struct.pack("<HH", 0, 0)
    flags = NEGOTIATE_UNICODE | REQUEST_TARGET | NEGOTIATE_NTLM | TARGET_TYPE_DOMAIN | NEGOTIATE_TARGET_INFO
    flags |= EXTENDED_SESSION_SECURITY
    header = 48
    return (b"NTLMSSP\0" + struct.pack("<I", 2)
            + struct.pack("<HHI", len(target), len(target), header)
            + struct.pack("<I", flags) + server_challenge + b"\0" * 8
            + struct.pack("<HHI", len(info), len(info), header + len(target))
            + target + info)


def field(msg, offset):
    length, _, at = struct.unpack_from("<HHI", msg, offset)
    if at + length > len(msg):
        raise ValueError("field out of range")
    return msg[at:at + length]


def verified(msg, server_challenge):
    """The user and domain of a valid NTLMv2 authenticate message, else None."""
    if not msg.startswith(b"NTLMSSP\0") or struct.unpack_from("<I", msg, 8)[0] != 3:
        return None
    nt = field(msg, 20)
    domain = field(msg, 28).decode("utf-16-le")
    user = field(msg, 36).decode("utf-16-le")
    if len(nt) <= 24:  # an NTLMv1 answer proves nothing here
        return None
    key = compute_hash._ntowfv2(user, PASSWORD, domain)
    proof = hmac.new(key, server_challenge + nt[16:], hashlib.md5).digest()
    if not hmac.compare_digest(proof, nt[:16]):
        return None
    if user.upper() != USER.upper() or domain.upper() != DOMAIN.upper():
        return None
    return user, domain


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10  # every read from a client is bounded

    def setup(self):
        super().setup()
        self.challenge = None
        self.who = None
        self.served = 0

    def answer(self, status, body=b"", challenge=None):
        self.send_response(status)
        if challenge is not None:
            self.send_header("WWW-Authenticate", challenge)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(min(length, 1 << 20))
        values = self.headers.get_all("Authorization") or []
        if len(values) > 1 or any(not v.startswith("NTLM ") for v in values):
            return self.answer(400, b"one NTLM authorization expected")
        if not values:
            if self.who is None:
                return self.answer(401, challenge="NTLM")
            return self.success()
        msg = base64.b64decode(values[0][5:])
        kind = struct.unpack_from("<I", msg, 8)[0] if len(msg) >= 12 else 0
        if kind == 1:
            self.challenge = os.urandom(8)
            self.who = None
            token = base64.b64encode(challenge_message(self.challenge)).decode()
            return self.answer(401, challenge="NTLM " + token)
        who = verified(msg, self.challenge) if kind == 3 and self.challenge else None
        self.challenge = None
        if who is None:
            return self.answer(401, b"refused", challenge="NTLM")
        self.who = who
        return self.success()

    do_POST = do_GET

    def success(self):
        self.served += 1
        user, domain = self.who
        self.answer(200, f"hello {domain}\\{user} #{self.served}".encode())

    def log_message(self, *args):
        pass


ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
