#!/usr/bin/python3
"""Resident memory of a proxy holding idle keep-alive client connections.

    idle_clients.py PORT PID N [URL]

Samples the resident set of process PID, opens N connections to
127.0.0.1:PORT, sends one request on each (for "/", or in absolute form for
URL, as a forward proxy's clients send it) and reads its answer, so that
every connection has been used and is now idle and kept alive; samples
again; closes them all, gives the proxy a moment, and samples a third time.
Prints "base_kib idle_kib closed_kib failed".
"""
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            return False
        body += chunk
    return head.startswith(b"HTTP/1.1 2")


def main():
    port, pid, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    target, host = "/", f"127.0.0.1:{port}"
    if len(sys.argv) > 4:
        target = sys.argv[4]
        host = target.split("/")[2]
    request = f"GET {target} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    base = rss_kib(pid)
    sockets, failed = [], 0
    batch = 200
    for start in range(0, n, batch):
        opened = []
        for _ in range(min(batch, n - start)):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(request)
            opened.append(s)
        for s in opened:
            if not read_answer(s):
                failed += 1
        sockets += opened
    time.sleep(1)
    idle = rss_kib(pid)
    for s in sockets:
        s.close()
    time.sleep(2)
    closed = rss_kib(pid)
    print(base, idle, closed, failed)


if __name__ == "__main__":
    main()
