#!/usr/bin/python3
"""Hostile HTTP/2 clients (python3-h2's framing and HPACK) for the
end-to-end tests, each against 127.0.0.1:PORT with prior knowledge:

    h2_hostile.py PORT rapid-reset | continuation-flood | oversized-head
                       | zero-window | stream-reuse

Prints one JSON line of what the server did: the GOAWAY it sent (its error
code) and whether it closed the connection, the statuses it answered, and
for zero-window whether any body arrived before the window opened.
Every wait is bounded (5 s of silence ends a read, 1 s where zero-window
waits for nothing to come).
"""
import json
import socket
import sys

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, RstStreamFrame,
                              SettingsFrame, WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


class Peer:
    def __init__(self, port, settings=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.buffer = b""
        self.goaway = None
        self.closed = False
        self.statuses = {}
        self.data = {}
        self.ended = set()
        frame = SettingsFrame(0, settings=settings or {})
        self.sock.sendall(PREFACE + frame.serialize())

    def send(self, frame):
        try:
            self.sock.sendall(frame.serialize())
        except OSError:
            self.closed = True

    def block(self, stream, extra=(), path="/"):
        fields = [(":method", "GET"), (":scheme", "http"), (":authority", "svc.internal"), (":path", path)]
        return self.encoder.encode(fields + list(extra))

    def request(self, stream, extra=(), end=True):
        frame = HeadersFrame(stream, self.block(stream, extra))
        frame.flags.add("END_HEADERS")
        if end:
            frame.flags.add("END_STREAM")
        self.send(frame)

    def read(self, until):
        """Reads frames until until() holds, the server closes, or 5 s pass."""
        while not until() and not self.closed:
            while len(self.buffer) >= 9:
                header, length = Frame.parse_frame_header(memoryview(self.buffer[:9]))
                if len(self.buffer) < 9 + length:
                    break
                header.parse_body(memoryview(self.buffer[9:9 + length]))
                self.buffer = self.buffer[9 + length:]
                self.handle(header)
                if until():
                    return
            try:
                got = self.sock.recv(65536)
            except (socket.timeout, OSError):
                return
            if not got:
                self.closed = True
                return
            self.buffer += got

    def handle(self, frame):
        if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
            ack = SettingsFrame(0)
            ack.flags.add("ACK")
            self.send(ack)
        elif isinstance(frame, GoAwayFrame):
            self.goaway = frame.error_code
        elif isinstance(frame, HeadersFrame):
            for name, value in self.decoder.decode(frame.data):
                if name in (":status", b":status"):
                    self.statuses[frame.stream_id] = int(value)
            if "END_STREAM" in frame.flags:
                self.ended.add(frame.stream_id)
        elif isinstance(frame, DataFrame):
            self.data[frame.stream_id] = self.data.get(frame.stream_id, 0) + len(frame.data)
            if "END_STREAM" in frame.flags:
                self.ended.add(frame.stream_id)

    def report(self, **more):
        out = {"goaway": self.goaway, "closed": self.closed, "statuses": sorted(self.statuses.values())}
        out.update(more)
        print(json.dumps(out), flush=True)


def rapid_reset(port):
    peer = Peer(port)
    for i in range(2000):
        stream = 1 + 2 * i
        peer.request(stream)
        peer.send(RstStreamFrame(stream, error_code=8))
        if peer.closed:
            break
    peer.read(lambda: peer.goaway is not None and peer.closed)
    peer.report()


def continuation_flood(port):
    peer = Peer(port)
    block = peer.block(1, [("x-filler", "a" * 100)])
    frame = HeadersFrame(1, block)
    frame.flags.add("END_STREAM")
    peer.send(frame)
    for _ in range(1000):
        peer.send(ContinuationFrame(1, peer.encoder.encode([("x-more", "b" * 100)])))
        if peer.closed:
            break
    peer.read(lambda: peer.closed)
    peer.report()


def oversized_head(port):
    peer = Peer(port)
    # Over the 64 KiB header list: one block sent in pieces of 16 KiB.
    block = peer.block(1, [(f"x-big-{i}", "c" * 1000) for i in range(70)])
    pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
    first = HeadersFrame(1, pieces[0])
    first.flags.add("END_STREAM")
    if len(pieces) == 1:
        first.flags.add("END_HEADERS")
    peer.send(first)
    for index, piece in enumerate(pieces[1:], start=1):
        frame = ContinuationFrame(1, piece)
        if index == len(pieces) - 1:
            frame.flags.add("END_HEADERS")
        peer.send(frame)
    peer.read(lambda: 1 in peer.ended)
    # The connection goes on: the next request is answered.
    peer.request(3)
    peer.read(lambda: 3 in peer.ended)
    peer.report()


def zero_window(port):
    # No window for the answers' bodies until the client gives one.
    peer = Peer(port, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0})
    peer.request(1)
    peer.read(lambda: 1 in peer.statuses)
    peer.sock.settimeout(1)
    peer.read(lambda: 1 in peer.data)  # nothing may come: this read runs out
    peer.sock.settimeout(5)
    before = peer.data.get(1, 0)
    peer.send(WindowUpdateFrame(1, window_increment=65535))
    peer.read(lambda: 1 in peer.ended)
    peer.report(before=before, after=peer.data.get(1, 0), ended=1 in peer.ended)


def stream_reuse(port):
    peer = Peer(port)
    peer.request(1)
    peer.read(lambda: 1 in peer.ended)
    peer.request(1)
    peer.read(lambda: peer.goaway is not None and peer.closed)
    peer.report()


if __name__ == "__main__":
    {
        "rapid-reset": rapid_reset,
        "continuation-flood": continuation_flood,
        "oversized-head": oversized_head,
        "zero-window": zero_window,
        "stream-reuse": stream_reuse,
    }[sys.argv[2]](int(sys.argv[1]))
