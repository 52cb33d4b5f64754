#!/usr/bin/env python3
"""One kept-alive TLS connection for the reload tests: prints the SHA-256 of
the certificate the server presented, sends GET /direct with the first token
and prints the answer's status line, then waits (at most 30 s) until GATE
exists and does the same with the second token on the same connection.

    tls_keepalive.py PORT TOKEN1 GATE TOKEN2
"""
import hashlib
import os
import socket
import ssl
import sys
import time


def get(conn, port, token):
    conn.sendall(("GET /direct HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n\r\n"
                  % (port, token)).encode())
    data = b""
    while b"ok\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return "closed"
        data += piece
    return data.split(b"\r\n", 1)[0].decode("latin-1")


def main():
    port, first, gate, second = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    conn = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20))
    print(hashlib.sha256(conn.getpeercert(True)).hexdigest(), flush=True)
    print(get(conn, port, first), flush=True)
    deadline = time.monotonic() + 30
    while not os.path.exists(gate) and time.monotonic() < deadline:
        time.sleep(0.02)
    print(get(conn, port, second), flush=True)


if __name__ == "__main__":
    main()
