#!/usr/bin/env python3
"""An origin whose answers are driven by the request path, for the tests of
time limits and streaming. Prints "listening on 127.0.0.1:PORT" once ready.

    origin.py [--tls CERT KEY | --unix PATH] [--gates FOLDER]

    /hang        reads the request and never answers
    /events/N/ID a chunked answer of N events "event I\\n"; before event I (I > 1)
                 it waits until the file FOLDER/go-ID-I exists (at most 20 s),
                 so a test decides when each event is sent
    /stall       sends the head and one chunk "first\\n", then nothing more
    /echo        200 with the request's field lines as its body, naming its own
                 hop-by-hop fields ("Connection: close, X-Upstream-Hop",
                 "Keep-Alive", "X-Upstream-Hop") and closing after it
    /text        a text of TEXT_LINES lines, gzip-coded when the request's
                 Accept-Encoding names gzip
    anything     200 with "ok\\n"
"""
import argparse
import gzip
import os
import socket
import ssl
import sys
import threading
import time

GATE_WAIT_SECONDS = 20
HANG_SECONDS = 30
TEXT_LINES = 400
TEXT = b"".join(b"line %d of a text that compresses well\n" % i for i in range(TEXT_LINES))


def read_head(conn):
    """The request line and the field lines of the next request."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None, None
        data += piece
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    line, _, fields = head.partition("\r\n")
    return line, fields


def chunk(text):
    data = text.encode()
    return b"%x\r\n%s\r\n" % (len(data), data)


def wait_for_gate(folder, stream, index):
    path = os.path.join(folder, "go-%s-%d" % (stream, index))
    deadline = time.monotonic() + GATE_WAIT_SECONDS
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.02)


def serve(conn, gates, context):
    try:
        if context:
            conn = context.wrap_socket(conn, server_side=True)
        while True:
            line, fields = read_head(conn)
            if line is None:
                return
            path = line.split(" ")[1] if " " in line else "/"
            if path == "/hang":
                time.sleep(HANG_SECONDS)
                return
            if path.startswith("/events/"):
                _, _, count, stream = path.split("/")
                count = int(count)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n")
                for index in range(1, count + 1):
                    if index > 1:
                        wait_for_gate(gates, stream, index)
                    conn.sendall(chunk("event %d\n" % index))
                conn.sendall(b"0\r\n\r\n")
                continue
            if path == "/stall":
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("first\n"))
                time.sleep(HANG_SECONDS)
                return
            if path == "/echo":
                body = (fields + "\r\n").encode("latin-1")
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close, X-Upstream-Hop\r\nKeep-Alive: timeout=5\r\n"
                             b"X-Upstream-Hop: 1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
                return
            if path == "/text":
                codings = [value for name, _, value in (f.partition(":") for f in fields.split("\r\n"))
                           if name.strip().lower() == "accept-encoding"]
                if any("gzip" in value for value in codings):
                    body = gzip.compress(TEXT)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n%s"
                                 % (len(body), body))
                else:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(TEXT), TEXT))
                continue
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n")
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--unix")
    parser.add_argument("--gates", default=".")
    args = parser.parse_args()
    if args.unix:
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(args.unix)
    else:
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    if args.unix:
        print("listening on %s" % args.unix, flush=True)
    else:
        print("listening on 127.0.0.1:%d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args.gates, context), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
