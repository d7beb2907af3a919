#!/usr/bin/env python3
"""Loopback HTTPS update server for the updater's end-to-end tests.

    update_server.py STATE_DIR DOCROOT

Makes a throwaway CA and a certificate for localhost and 127.0.0.1 in STATE_DIR (the CA in
ca.pem; the hex SHA-256 of the server key's SubjectPublicKeyInfo in spki.sha256), serves DOCROOT
over TLS on 127.0.0.1 and an ephemeral port, prints "port N" once it listens, and appends the
target of every request to STATE_DIR/requests.log. Paths with a behaviour of their own:

    /updates/redirect/N/REST   302 to /updates/redirect/N-1/REST, and at 0 to /updates/REST
    /updates/to-http/REST      302 to http://localhost:PORT/updates/REST
    /updates/nolength/REST     REST without Content-Length (the body ends with the connection)
    /updates/stall/REST        the headers and the first byte of REST, then nothing
"""
import hashlib
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True, capture_output=True).stdout


def make_certificates(state):
    path = lambda name: os.path.join(state, name)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2",
            "-subj", "/CN=Zelk updater test CA")
    openssl("req", *ec, "-keyout", path("server.key"), "-out", path("server.csr"), "-subj", "/CN=localhost")
    with open(path("ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
            "-CAcreateserial", "-out", path("server.pem"), "-days", "2", "-extfile", path("ext.cnf"))
    spki = openssl("pkey", "-in", path("server.key"), "-pubout", "-outform", "DER")
    with open(path("spki.sha256"), "w") as f:
        f.write(hashlib.sha256(spki).hexdigest())
    return path("server.pem"), path("server.key")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        with self.log_lock, open(os.path.join(self.server.state, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        url = urllib.parse.urlsplit(self.path)
        query = "?" + url.query if url.query else ""
        path = urllib.parse.unquote(url.path)
        mode = None
        for prefix in ("redirect", "to-http", "nolength", "stall"):
            if path.startswith("/updates/%s/" % prefix):
                mode, path = prefix, path[len("/updates/%s/" % prefix):]
        if mode == "redirect":
            n, _, rest = path.partition("/")
            n = int(n)
            target = "/updates/redirect/%d/%s" % (n - 1, rest) if n > 0 else "/updates/" + rest
            return self.redirect(target + query)
        if mode == "to-http":
            return self.redirect("http://localhost:%d/updates/%s" % (self.server.server_port, path))
        if mode is not None:
            path = "/updates/" + path
        file = os.path.join(self.server.docroot, path.lstrip("/"))
        if not os.path.isfile(file):
            return self.send_error(404)
        with open(file, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode != "nolength":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if mode == "stall":
            self.wfile.write(body[:1])
            self.wfile.flush()
            time.sleep(120)
            return
        self.wfile.write(body)


def main():
    state, docroot = sys.argv[1], sys.argv[2]
    cert, key = make_certificates(state)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    # Clients that give up on purpose (time-outs, refused certificates) are no news.
    server.handle_error = lambda request, address: None
    server.state, server.docroot = state, docroot
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
