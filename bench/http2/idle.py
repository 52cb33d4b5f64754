#!/usr/bin/python3
"""Holds COUNT HTTP/2 connections to 127.0.0.1:PORT open, each after one
answered stream (prior knowledge), then touches READY and waits to be ended.

    idle.py PORT COUNT READY
"""
import pathlib
import resource
import signal
import socket
import sys

import h2.config
import h2.connection
import h2.events

port, count, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
resource.setrlimit(resource.RLIMIT_NOFILE, (count + 100, max(count + 100, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
held = []
for _ in range(count):
    sock = socket.create_connection(("127.0.0.1", port))
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "GET"), (":scheme", "http"), (":authority", "bench"), (":path", "/x")],
                      end_stream=True)
    sock.sendall(conn.data_to_send())
    done = False
    while not done:
        data = sock.recv(65536)
        if not data:
            sys.exit("closed before the answer")
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.StreamEnded):
                done = True
        sock.sendall(conn.data_to_send())
    held.append((sock, conn))
# Until ready, SIGTERM ends the holder at once (its default).
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
pathlib.Path(ready).touch()
signal.sigwait({signal.SIGTERM})
