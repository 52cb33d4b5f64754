#!/usr/bin/env python3
"""A small upstream service that shows what reached it.

Answers every request with a JSON document describing it (method, path,
header fields, and the claims of its bearer token, decoded but not checked:
checking is the verifier's job) and prints the same on standard output.

    upstream.py --listen 127.0.0.1:9000
    upstream.py --unix /tmp/app.sock

Paths starting with /slow are answered after 1.5 seconds.
"""
import argparse
import base64
import http.server
import json
import os
import socket
import socketserver
import sys
import time


def decode_claims(authorization):
    """The payload of a "Bearer <jws>" value, or None."""
    if not authorization.lower().startswith("bearer "):
        return None
    parts = authorization[7:].split(".")
    if len(parts) != 3:
        return None
    payload = parts[1] + "=" * (-len(parts[1]) % 4)
    try:
        return json.loads(base64.urlsafe_b64decode(payload))
    except ValueError:
        return None


def read_chunked(stream):
    """A chunked body, without its extensions and trailer fields."""
    body = b""
    while True:
        size = int(stream.readline().split(b";")[0].strip(), 16)
        if size == 0:
            while stream.readline() not in (b"\r\n", b"\n", b""):
                pass
            return body
        body += stream.read(size)
        stream.readline()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    quiet = False

    def handle_any(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = read_chunked(self.rfile)
        else:
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
        authorization = self.headers.get("Authorization", "")
        seen = {
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host", ""),
            "headers": [[name, value] for name, value in self.headers.items()],
            "authorization": authorization,
            "claims": decode_claims(authorization),
            "body": body.decode("utf-8", "replace"),
        }
        if not self.quiet or self.path.startswith("/slow"):
            print(f"upstream: {self.command} {self.path} (Host: {seen['host']})")
            print(f"upstream:   Authorization: {authorization}")
            print(f"upstream:   claims: {json.dumps(seen['claims'], sort_keys=True)}")
            sys.stdout.flush()
        if self.path.startswith("/slow"):
            # Lets callers observe a request in flight (and stop things meanwhile).
            time.sleep(1.5)
        out = (json.dumps(seen, sort_keys=True) + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = handle_any

    def address_string(self):
        return str(self.client_address[0]) if self.client_address else "unix"

    def log_message(self, format, *args):
        pass


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def get_request(self):
        request, _ = super().get_request()
        return request, ("unix", 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--listen", help="host:port to listen on (port 0 picks one)")
    where.add_argument("--unix", help="Unix-domain socket path to listen on")
    parser.add_argument("--quiet", action="store_true", help="print nothing per request")
    args = parser.parse_args()
    Handler.quiet = args.quiet

    if args.unix:
        if os.path.exists(args.unix):
            os.unlink(args.unix)
        server = UnixServer(args.unix, Handler)
        print(f"upstream listening on unix:{args.unix}", flush=True)
    else:
        host, port = args.listen.rsplit(":", 1)
        server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
        server.daemon_threads = True
        print(f"upstream listening on {host}:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
