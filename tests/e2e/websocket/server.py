#!/usr/bin/python3
"""A WebSocket service for the end-to-end tests, on python3-websockets.

    server.py (--port PORT | --unix PATH) [--tls CERT KEY] [--decline PATH]...

Prints "listening on 127.0.0.1:PORT" (or on PATH) once ready, then one JSON
line per request it reads, with what arrived:

    {"kind": "upgrade" | "declined" | "plain", "method": "GET", "path": "/chat",
     "fields": [["Host", "127.0.0.1:8000"], ["Authorization", "Bearer ..."], ...]}

    an upgrade to websocket  accepted on every path but a declined one; each
                             text or binary message is echoed as it came; the
                             text "close please" makes the service close the
                             WebSocket (code 1000) instead
    on a declined path       404 as plain HTTP/1.1, and the connection goes on
                             reading requests
    any other request        200 as plain HTTP/1.1 (an "Upgrade: h2c" too, since
                             only websocket upgrades are served), its body the
                             same JSON as the record line

The HTTP/1.1 side is read here rather than by websockets' own server, which
closes the connection after any answer but a 101: a declined upgrade must
leave it usable for the next request. The WebSocket protocol itself is
websockets' (its Sans-I/O connection), handed the request bytes as read.
"""
import argparse
import asyncio
import json
import ssl
import sys

from websockets.frames import Opcode

try:  # the name of websockets 11 and later
    from websockets.server import ServerProtocol as WebSocketConnection
except ImportError:  # websockets 10, Debian 12's
    from websockets.server import ServerConnection as WebSocketConnection

CLOSE_REQUEST = "close please"
MAX_MESSAGE = 64 * 1024 * 1024
MAX_HEAD = 64 * 1024


def record(entry):
    print(json.dumps(entry), flush=True)


def parse_head(head):
    """The method, the target and the field lines of a request head."""
    lines = head.decode("latin-1").split("\r\n")
    method, target = (lines[0].split(" ") + ["", ""])[:2]
    fields = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.append([name.strip(), value.strip()])
    return method, target, fields


def field(fields, name):
    return ", ".join(value for key, value in fields if key.lower() == name)


def is_websocket_upgrade(fields):
    tokens = [t.strip().lower() for t in field(fields, "connection").split(",")]
    return "upgrade" in tokens and field(fields, "upgrade").lower() == "websocket"


def plain_answer(status, reason, body):
    return (b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % (status, reason, len(body))) + body


async def flush(connection, writer):
    """Writes what the WebSocket connection has to send; False once it wants
    the TCP connection closed."""
    for data in connection.data_to_send():
        if data:
            writer.write(data)
        else:
            await writer.drain()
            return False
    await writer.drain()
    return True


async def serve_websocket(reader, writer, request_bytes):
    """Runs the WebSocket protocol on a connection whose upgrade request was read."""
    connection = WebSocketConnection(max_size=MAX_MESSAGE)
    connection.receive_data(request_bytes)
    fragments, opcode = [], None
    while True:
        for event in connection.events_received():
            if not hasattr(event, "opcode"):  # the upgrade request
                connection.send_response(connection.accept(event))
                continue
            if event.opcode in (Opcode.TEXT, Opcode.BINARY):
                opcode, fragments = event.opcode, [event.data]
            elif event.opcode == Opcode.CONT:
                fragments.append(event.data)
            else:
                continue  # pings, pongs and the close are websockets' own work
            if not event.fin:
                continue
            message = b"".join(fragments)
            if opcode == Opcode.TEXT and message.decode() == CLOSE_REQUEST:
                connection.send_close(1000, "asked to close")
            elif opcode == Opcode.TEXT:
                connection.send_text(message)
            else:
                connection.send_binary(message)
        if not await flush(connection, writer):
            return
        data = await reader.read(65536)
        if data:
            connection.receive_data(data)
        else:
            connection.receive_eof()
            await flush(connection, writer)
            return


async def serve(reader, writer, declined):
    try:
        while True:
            try:
                head = await reader.readuntil(b"\r\n\r\n")
            except asyncio.LimitOverrunError:
                return
            method, target, fields = parse_head(head[:-4])
            path = target.split("?")[0]
            websocket = is_websocket_upgrade(fields)
            kind = "plain" if not websocket else "declined" if path in declined else "upgrade"
            entry = {"kind": kind, "method": method, "path": path, "fields": fields}
            record(entry)
            if kind == "upgrade":
                await serve_websocket(reader, writer, head)
                return
            length = field(fields, "content-length")
            if length:
                await reader.readexactly(int(length))
            if kind == "declined":
                writer.write(plain_answer(404, b"Not Found", b'{"declined": true}\n'))
            else:
                writer.write(plain_answer(200, b"OK", json.dumps(entry).encode() + b"\n"))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
        pass
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--port", type=int)
    where.add_argument("--unix")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--decline", action="append", default=[])
    args = parser.parse_args()
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    declined = set(args.decline)

    async def handle(reader, writer):
        await serve(reader, writer, declined)

    if args.unix:
        server = await asyncio.start_unix_server(handle, args.unix, ssl=context, limit=MAX_HEAD)
        print("listening on %s" % args.unix, flush=True)
    else:
        # SO_REUSEADDR (asyncio's default) lets it bind the port the test reserved.
        server = await asyncio.start_server(handle, "127.0.0.1", args.port, ssl=context, limit=MAX_HEAD,
                                            reuse_address=True)
        print("listening on 127.0.0.1:%d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
