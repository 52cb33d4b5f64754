#!/usr/bin/python3
"""A key registry stand-in for tests: a real HTTP/1.1 server on loopback that
records every request as received and answers as the test's script says.

    registry_standin.py --script SCRIPT.json --record RECORD.jsonl [--listen 127.0.0.1:0]

Once it listens it prints one line "listening on 127.0.0.1:PORT" on standard
output. It runs until it is killed (tests stop it by its pid).

Record: one JSON object per request, appended and flushed to RECORD before
the answer is sent (so a client that has its answer finds its request
recorded):

    {"method": "PUT", "target": "/services/svc/keys/k1?expiration=1",
     "version": "HTTP/1.1", "time": 1797768000.25, "active": 1, "connections": 1,
     "headers": [["Host", "127.0.0.1:5"], ["User-Agent", "..."], ...],
     "body": "...", "body_b64": "..."}

"time" is when the request had been read whole (seconds since the epoch),
"active" how many requests were being answered then (this one included),
"connections" how many connections were open then,
"target" the request target exactly as received (nothing decoded),
"headers" every header line in arrival order with the names as written,
"body" the body as UTF-8 text (invalid bytes replaced), "body_b64" the
same bytes in base64.

Script: read again whenever the file changes (write a new file and rename
it over the old one so no half-written script is ever read); the answer
counters start again with every new script.

    {"routes": [ROUTE, ...], "default": ANSWER}

A request is answered by the first ROUTE that matches it, else by
"default" (404 with an empty body when absent). ROUTE:

    {"method": "GET",                       # optional; any method when absent
     "path": "/services/svc/keys/k1",       # optional; the raw target without its query
     "prefix": "/services/",                # optional; raw path starts with it
     "target": "/x?a=1",                     # optional; the whole raw target
     "headers": {"If-None-Match": "\"v1\""}, # optional; each must be present with this value
     "absent": ["If-None-Match"],            # optional; each must be absent
     "answers": [ANSWER, ...]}               # the 1st match gets the 1st, ...; the last repeats

ANSWER (every field optional):

    {"status": 200,                          # default 200
     "reason": "OK",                         # default: the status's usual text
     "headers": [["Cache-Control", "max-age=60"], ...],   # or an object
     "body": "text",                         # default ""
     "repeat": ["x", 10485760],              # appended to body: text repeated N times
     "chunked": false,                       # Transfer-Encoding: chunked instead of Content-Length
     "delay": 0.0,                           # seconds to wait before answering
     "gate": "NAME",                         # before answering, wait until the file gate-NAME
                                             #   exists beside the script (at most 30 s)
     "action": null}                         # "reset": RST at once, nothing sent;
                                             # "close": close at once, nothing sent;
                                             # "truncate": head with the full Content-Length,
                                             #   half of the body, then close;
                                             # "hang": never answer (until the client goes
                                             #   away or 60 s pass)

Content-Length is set from the body unless the answer is chunked, has
status 1xx/204/304, or gives its own Content-Length header.
"""
import argparse
import base64
import http.server
import json
import os
import select
import socket
import struct
import sys
import threading
import time

GATE_WAIT_SECONDS = 30


class Script:
    """The current script and its answer counters, reloaded on change."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.text = None
        self.script = {}
        self.counters = {}

    def answer_for(self, method, target, headers):
        with self.lock:
            self._reload()
            path = target.split("?", 1)[0]
            for index, route in enumerate(self.script.get("routes", [])):
                if not _matches(route, method, target, path, headers):
                    continue
                answers = route.get("answers") or [{}]
                n = self.counters.get(index, 0)
                self.counters[index] = n + 1
                return answers[min(n, len(answers) - 1)]
            return self.script.get("default", {"status": 404})

    def _reload(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            text = "{}"
        if text != self.text:
            self.text = text
            self.script = json.loads(text) if text.strip() else {}
            self.counters = {}


def _matches(route, method, target, path, headers):
    if "method" in route and route["method"] != method:
        return False
    if "path" in route and route["path"] != path:
        return False
    if "prefix" in route and not path.startswith(route["prefix"]):
        return False
    if "target" in route and route["target"] != target:
        return False
    for name, value in route.get("headers", {}).items():
        if headers.get(name) != value:
            return False
    for name in route.get("absent", []):
        if headers.get(name) is not None:
            return False
    return True


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8")

    def add(self, entry):
        line = json.dumps(entry, ensure_ascii=True) + "\n"
        with self.lock:
            self.file.write(line)
            self.file.flush()


class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.value = 0

    def add(self, n):
        with self.lock:
            self.value += n
            return self.value


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    script = None
    recorder = None
    active = Counter()
    connections = Counter()

    def log_message(self, format, *args):
        pass

    def setup(self):
        super().setup()
        # The head and the body go out as separate writes: without this the
        # body waits for the client's delayed acknowledgement of the head.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connections.add(1)

    def finish(self):
        self.connections.add(-1)
        super().finish()

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, BrokenPipeError):
            self.close_connection = True

    def _serve(self):
        body = self._read_body()
        if body is None:
            self.close_connection = True
            return
        active = self.active.add(1)
        try:
            self._answer_request(body, active)
        finally:
            self.active.add(-1)

    def _answer_request(self, body, active):
        self.recorder.add({
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "time": time.time(),
            "active": active,
            "connections": self.connections.add(0),
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "body_b64": base64.b64encode(body).decode("ascii"),
        })
        answer = self.script.answer_for(self.command, self.path, self.headers)
        delay = float(answer.get("delay", 0))
        if delay > 0:
            time.sleep(delay)
        if "gate" in answer:
            gate = os.path.join(os.path.dirname(self.script.path), "gate-" + answer["gate"])
            deadline = time.monotonic() + GATE_WAIT_SECONDS
            while not os.path.exists(gate) and time.monotonic() < deadline:
                time.sleep(0.01)
        action = answer.get("action")
        if action == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        if action == "close":
            self.close_connection = True
            return
        if action == "hang":
            # Until the client goes away (readable at end of stream) or 60 s.
            select.select([self.connection], [], [], 60)
            self.close_connection = True
            return
        self._answer(answer, truncate=(action == "truncate"))

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = b""
            while True:
                line = self.rfile.readline()
                if not line:
                    return None
                size = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or 0)
        data = self.rfile.read(length) if length > 0 else b""
        return data if len(data) == length else None

    def _answer(self, answer, truncate):
        status = int(answer.get("status", 200))
        body = answer.get("body", "").encode("utf-8")
        if "repeat" in answer:
            text, count = answer["repeat"]
            body += text.encode("utf-8") * int(count)
        headers = answer.get("headers", [])
        if isinstance(headers, dict):
            headers = list(headers.items())
        chunked = bool(answer.get("chunked"))
        bodiless = status < 200 or status in (204, 304) or self.command == "HEAD"
        reason = answer.get("reason")
        if reason is None:
            reason = self.responses.get(status, ("",))[0]
        self.send_response_only(status, reason)
        if not any(name.lower() == "date" for name, _ in headers):
            self.send_header("Date", self.date_time_string())
        for name, value in headers:
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif not bodiless and not any(name.lower() == "content-length" for name, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if bodiless:
            return
        if truncate:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if chunked:
            for start in range(0, len(body), 65536):
                piece = body[start:start + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body)
        self.wfile.flush()

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = _serve


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--listen", default="127.0.0.1:0")
    args = parser.parse_args()
    host, port = args.listen.rsplit(":", 1)
    Handler.script = Script(args.script)
    Handler.recorder = Recorder(args.record)
    server = Server((host, int(port)), Handler)
    print("listening on %s:%d" % server.server_address[:2], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
