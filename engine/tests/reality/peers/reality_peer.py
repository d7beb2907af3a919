#!/usr/bin/env python3
"""A REALITY server for the engine's tests, written from RFC 8446 with python3-cryptography and
sharing nothing with the client code.

It accepts one connection on 127.0.0.1 (port 0; the chosen port is printed as "PORT <n>"), checks
the ClientHello's session id the way a REALITY server does, and then either answers with a TLS 1.3
handshake signed by an Ed25519 certificate whose signature field is HMAC-SHA512(AuthKey, public
key), or - when the check fails - forwards the connection to a camouflage target. At the end it
prints "RESULT auth=<ok|refused> app_bytes=<n> uuid=<hex>" with the number of application bytes
the client sent after the handshake.
"""

import argparse
import datetime
import hashlib
import hmac
import os
import select
import socket
import struct
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
from cryptography.x509.oid import NameOID

SUITES = {
    0x1301: (AESGCM, 16, hashlib.sha256),
    0x1302: (AESGCM, 32, hashlib.sha384),
    0x1303: (ChaCha20Poly1305, 32, hashlib.sha256),
}


class Closed(Exception):
    pass


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise Closed()
        out += chunk
    return out


def read_record(sock):
    header = recv_exact(sock, 5)
    body = recv_exact(sock, struct.unpack(">H", header[3:5])[0])
    return header, body


def hkdf_extract(h, salt, ikm):
    return hmac.new(salt, ikm, h).digest()


def hkdf_expand_label(h, secret, label, context, length):
    full = b"tls13 " + label
    info = struct.pack(">H", length) + bytes([len(full)]) + full + bytes([len(context)]) + context
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([i]), h).digest()
        out += block
        i += 1
    return out[:length]


class Direction:
    """Record protection of one direction (RFC 8446 §5.2)."""

    def __init__(self, suite, secret):
        self.suite = suite
        self.aead_cls, self.key_len, self.h = SUITES[suite]
        self.set_secret(secret)

    def set_secret(self, secret):
        self.secret = secret
        self.aead = self.aead_cls(hkdf_expand_label(self.h, secret, b"key", b"", self.key_len))
        self.iv = hkdf_expand_label(self.h, secret, b"iv", b"", 12)
        self.seq = 0

    def update(self):
        self.set_secret(hkdf_expand_label(self.h, self.secret, b"traffic upd", b"", self.h().digest_size))

    def nonce(self):
        n = bytes(4) + struct.pack(">Q", self.seq)
        self.seq += 1
        return bytes(a ^ b for a, b in zip(self.iv, n))

    def seal(self, content_type, data, padding=0):
        inner = data + bytes([content_type]) + bytes(padding)
        header = b"\x17\x03\x03" + struct.pack(">H", len(inner) + 16)
        return header + self.aead.encrypt(self.nonce(), inner, header)

    def open(self, header, body):
        inner = self.aead.decrypt(self.nonce(), body, header).rstrip(b"\x00")
        return inner[-1], inner[:-1]


def handshake_message(msg_type, body):
    return bytes([msg_type]) + len(body).to_bytes(3, "big") + body


def parse_client_hello(msg):
    body = msg[4:]
    random = body[2:34]
    sid_len = body[34]
    session_id = body[35:35 + sid_len]
    pos = 35 + sid_len
    n = struct.unpack(">H", body[pos:pos + 2])[0]
    suites = [struct.unpack(">H", body[pos + 2 + i:pos + 4 + i])[0] for i in range(0, n, 2)]
    pos += 2 + n
    pos += 1 + body[pos]
    ext_end = pos + 2 + struct.unpack(">H", body[pos:pos + 2])[0]
    pos += 2
    key_share = None
    while pos < ext_end:
        etype, elen = struct.unpack(">HH", body[pos:pos + 4])
        data = body[pos + 4:pos + 4 + elen]
        if etype == 0x0033:
            p = 2
            while p < len(data):
                group, klen = struct.unpack(">HH", data[p:p + 4])
                if group == 0x001D:
                    key_share = data[p + 4:p + 4 + klen]
                p += 4 + klen
        pos += 4 + elen
    return random, session_id, suites, key_share, 35 + 4  # session id offset inside msg


def reality_auth(args, msg):
    """The REALITY server's check of the session id; the AuthKey when it passes."""
    random, session_id, _, key_share, sid_offset = parse_client_hello(msg)
    if len(session_id) != 32 or key_share is None:
        return None
    priv = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(args.private_key))
    shared = priv.exchange(x25519.X25519PublicKey.from_public_bytes(key_share))
    auth_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=random[:20], info=b"REALITY").derive(shared)
    aad = msg[:sid_offset] + bytes(32) + msg[sid_offset + 32:]
    try:
        plain = AESGCM(auth_key).decrypt(random[20:], session_id, aad)
    except Exception:
        return None
    short_id = plain[8:16]
    allowed = [bytes.fromhex(s).ljust(8, b"\x00") for s in args.short_ids.split(",")]
    if short_id not in allowed:
        return None
    if abs(int(time.time()) - struct.unpack(">I", plain[4:8])[0]) > 120:
        return None
    return auth_key


def reality_certificate(auth_key, forge=False):
    key = ed25519.Ed25519PrivateKey.generate()
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "reality")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, None))
    der = cert.public_bytes(serialization.Encoding.DER)
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    # The signature BIT STRING closes the certificate: its last 64 bytes are the signature.
    mac_key = os.urandom(32) if forge else auth_key
    return key, der[:-64] + hmac.new(mac_key, pub, hashlib.sha512).digest()


def forward(client, first_bytes, target):
    host, port = target.rsplit(":", 1)
    upstream = socket.create_connection((host, int(port)))
    upstream.sendall(first_bytes)
    from_client = 0
    socks = [client, upstream]
    while True:
        ready, _, _ = select.select(socks, [], [], 30)
        if not ready:
            break
        for s in ready:
            try:
                data = s.recv(65536)
            except OSError:  # the client reset the connection
                data = b""
            if not data:
                upstream.close()
                return from_client
            if s is client:
                from_client += len(data)
                upstream.sendall(data)
            else:
                client.sendall(data)
    upstream.close()
    return from_client


def serve(args, conn):
    header, body = read_record(conn)
    if header[0] != 0x16:
        return "refused", 0, ""
    msg = body
    while len(msg) < 4 or len(msg) < 4 + int.from_bytes(msg[1:4], "big"):
        msg += read_record(conn)[1]
    auth_key = reality_auth(args, msg)
    if auth_key is None:
        if args.camouflage:
            # Whatever the client sends after its ClientHello would reach the target.
            sent = forward(conn, header + body, args.camouflage)
            return "refused", sent, ""
        return "refused", 0, ""

    suite = int(args.suite, 16)
    _, hashes_cls = None, SUITES[suite][2]
    random, session_id, suites, key_share, _ = parse_client_hello(msg)
    assert suite in suites
    eph = x25519.X25519PrivateKey.generate()
    eph_pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(key_share))
    exts = (struct.pack(">HHHH", 0x0033, 36, 0x001D, 32) + eph_pub + struct.pack(">HHH", 0x002B, 2, 0x0304))
    sh_body = (b"\x03\x03" + os.urandom(32) + bytes([len(session_id)]) + session_id + struct.pack(">H", suite) +
               b"\x00" + struct.pack(">H", len(exts)) + exts)
    server_hello = handshake_message(2, sh_body)
    transcript = msg + server_hello
    h = hashes_cls
    hlen = h().digest_size
    zero = bytes(hlen)
    early = hkdf_extract(h, zero, zero)
    derived = hkdf_expand_label(h, early, b"derived", h(b"").digest(), hlen)
    hs_secret = hkdf_extract(h, derived, shared)
    th = h(transcript).digest()
    c_hs = hkdf_expand_label(h, hs_secret, b"c hs traffic", th, hlen)
    s_hs = hkdf_expand_label(h, hs_secret, b"s hs traffic", th, hlen)
    out = b"\x16\x03\x03" + struct.pack(">H", len(server_hello)) + server_hello
    out += b"\x14\x03\x03\x00\x01\x01"
    server_write = Direction(suite, s_hs)

    cert_key, cert_der = reality_certificate(auth_key, args.forge_certificate)
    ee = handshake_message(8, b"\x00\x00")
    certificate = handshake_message(11, b"\x00" + (len(cert_der) + 5).to_bytes(3, "big") +
                                    len(cert_der).to_bytes(3, "big") + cert_der + b"\x00\x00")
    transcript += ee + certificate
    content = b"\x20" * 64 + b"TLS 1.3, server CertificateVerify\x00" + h(transcript).digest()
    signature = cert_key.sign(content)
    cv = handshake_message(15, struct.pack(">HH", 0x0807, len(signature)) + signature)
    transcript += cv
    fin_key = hkdf_expand_label(h, s_hs, b"finished", b"", hlen)
    fin = handshake_message(20, hmac.new(fin_key, h(transcript).digest(), h).digest())
    transcript += fin
    flight = ee + certificate + cv + fin
    pad = 40 if args.pad else 0
    if args.merge_flight:
        out += server_write.seal(22, flight, pad)
    else:
        if args.pad:
            out += server_write.seal(22, b"", 7)  # an empty record
        # Split unevenly so that messages cross record boundaries.
        cut = len(ee) + 10
        out += server_write.seal(22, flight[:cut], pad)
        out += server_write.seal(22, flight[cut:cut + 150], pad)
        out += server_write.seal(22, flight[cut + 150:], pad)
    conn.sendall(out)

    derived = hkdf_expand_label(h, hs_secret, b"derived", h(b"").digest(), hlen)
    master = hkdf_extract(h, derived, zero)
    th = h(transcript).digest()
    c_ap = hkdf_expand_label(h, master, b"c ap traffic", th, hlen)
    s_ap = hkdf_expand_label(h, master, b"s ap traffic", th, hlen)

    # The client's ChangeCipherSpec and Finished.
    client_hs = Direction(suite, c_hs)
    while True:
        header, body = read_record(conn)
        if header[0] == 0x14:
            continue
        ctype, data = client_hs.open(header, body)
        c_fin_key = hkdf_expand_label(h, c_hs, b"finished", b"", hlen)
        expected = handshake_message(20, hmac.new(c_fin_key, th, h).digest())
        if ctype != 22 or data != expected:
            return "bad-finished", 0, ""
        break

    client_read = Direction(suite, c_ap)
    server_write = Direction(suite, s_ap)
    if args.ticket:
        # A ticket the client must drop; split over two records to cross a boundary.
        ticket = handshake_message(4, struct.pack(">IIB", 7200, 1, 0) + b"\x00\x08ticket00" + b"\x00\x00")
        conn.sendall(server_write.seal(22, ticket[:5]) + server_write.seal(22, ticket[5:], 3))
    if args.key_update:
        conn.sendall(server_write.seal(22, handshake_message(24, b"\x01")))
        server_write.update()

    app_bytes, uuid, header_left = 0, "", None
    pending = b""
    upstream = None
    while True:
        try:
            header, body = read_record(conn)
        except Closed:
            break
        ctype, data = client_read.open(header, body)
        if ctype == 22 and data[:1] == b"\x18":
            client_read.update()
            continue
        if ctype == 21:
            break
        app_bytes += len(data)
        if args.vless:
            pending += data
            if header_left is None:
                if len(pending) < 18 or len(pending) < 18 + pending[17] + 4:
                    continue
                m = pending[17]
                atype = pending[18 + m + 3]
                alen = {1: 4, 3: 16}.get(atype, 1 + (pending[18 + m + 4] if len(pending) > 18 + m + 4 else 255))
                end = 18 + m + 4 + alen
                if len(pending) < end:
                    continue
                uuid = pending[1:17].hex()
                pending = pending[end:]
                header_left = 0
                conn.sendall(server_write.seal(23, b"\x00\x00"))
                if args.forward:
                    upstream = start_forward(args.forward, conn, server_write)
            data, pending = pending, b""
        if upstream is not None:
            if data:
                upstream.sendall(data)
            continue
        for i in range(0, len(data), 16384):
            conn.sendall(server_write.seal(23, data[i:i + 16384]))
    if upstream is not None:
        upstream.close()
    return "ok", app_bytes, uuid


def start_forward(target, conn, server_write):
    """Relays the VLESS stream to target: what the client sends goes there, what comes back is
    sealed towards the client by a thread of its own."""
    import threading
    host, port = target.rsplit(":", 1)
    upstream = socket.create_connection((host, int(port)))
    upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def back():
        while True:
            try:
                data = upstream.recv(65536)
            except OSError:
                return
            if not data:
                return
            try:
                for i in range(0, len(data), 16384):
                    conn.sendall(server_write.seal(23, data[i:i + 16384]))
            except OSError:
                return

    threading.Thread(target=back, daemon=True).start()
    return upstream


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--private-key", required=True)
    p.add_argument("--short-ids", default="")
    p.add_argument("--suite", default="1301")
    p.add_argument("--merge-flight", action="store_true")
    p.add_argument("--pad", action="store_true")
    p.add_argument("--ticket", action="store_true")
    p.add_argument("--key-update", action="store_true")
    p.add_argument("--vless", action="store_true")
    p.add_argument("--camouflage", default="")
    p.add_argument("--forge-certificate", action="store_true")
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--forward", default="", help="with --vless: relay the stream to HOST:PORT instead of echoing it")
    p.add_argument("--connections", type=int, default=1, help="connections served one after the other")
    args = p.parse_args()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.listen, args.port))
    listener.listen(4)
    print("PORT", listener.getsockname()[1], flush=True)
    listener.settimeout(60 if args.connections == 1 else None)
    for _ in range(args.connections):
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.settimeout(60 if not args.forward else None)
        try:
            auth, app_bytes, uuid = serve(args, conn)
        except (Closed, ConnectionError):
            auth, app_bytes, uuid = "closed", 0, ""
        except Exception as e:  # a record that does not open, a malformed message
            auth, app_bytes, uuid = "error-" + type(e).__name__, 0, ""
        conn.close()
        print("RESULT auth=%s app_bytes=%d uuid=%s" % (auth, app_bytes, uuid), flush=True)


if __name__ == "__main__":
    sys.exit(main())
