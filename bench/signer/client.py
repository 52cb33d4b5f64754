#!/usr/bin/python3
"""A fixed number of keep-alive GETs through a forward proxy.

    client.py PROXY_PORT UPSTREAM_URL N CONNECTIONS

Sends N requests (rounded down to a multiple of CONNECTIONS), in absolute
form, over CONNECTIONS connections at once, each waiting for its answer
before the next. Prints "requests N non2xx M".
"""
import socket
import sys
import threading
import urllib.parse


def main():
    port, url, n, connections = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    host = urllib.parse.urlsplit(url).netloc
    request = f"GET {url} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    each = n // connections
    bad = []

    def run():
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            answers = s.makefile("rb")
            for _ in range(each):
                s.sendall(request)
                status = answers.readline()
                if b" 2" not in status[:13]:
                    bad.append(status)
                length = 0
                while (line := answers.readline()) not in (b"\r\n", b""):
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                answers.read(length)

    threads = [threading.Thread(target=run) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("requests", each * connections, "non2xx", len(bad))


if __name__ == "__main__":
    main()
