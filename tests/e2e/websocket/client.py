#!/usr/bin/python3
"""A WebSocket client for the end-to-end tests, on python3-websockets: opens
URL, runs the steps in order and prints one JSON line with what happened.

    client.py URL [--connect HOST:PORT | --unix PATH] [--ca FILE]
              [--header "Name: value"]... [--timeout SECONDS] STEP...

    --connect  dials this address instead of the URL's (a reverse proxy in
               front of the service), the URL still naming the service
    --unix     dials this Unix socket

Steps (each echo waited for at most --timeout seconds, 20 by default):

    text:STRING        sends STRING as a text message, expects it echoed
    binary:N           sends N random bytes as a binary message, expects them echoed
    send:STRING        sends STRING as a text message and waits for nothing
    idle:SECONDS       sends nothing for that long
    expect-close:SECONDS  expects the peer to close within that long, nothing else arriving
    close              closes the WebSocket and waits for the peer's close

The result line:

    {"status": 101, "steps": [{"step": "text:hi", "ok": true}, ...],
     "closed_by": "peer" | "client" | null, "close_code": 1000, "close_reason": "",
     "error": null, "ok": true}

status is the handshake's answer (0 when none came); the steps stop at the
first that fails, with its "error". The exit status is 0 whenever the line
was printed: the test judges the result.
"""
import argparse
import asyncio
import json
import os
import ssl
import sys

import websockets
from websockets.exceptions import ConnectionClosed, InvalidStatusCode


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("steps", nargs="*")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--connect")
    where.add_argument("--unix")
    parser.add_argument("--ca")
    parser.add_argument("--header", action="append", default=[])
    parser.add_argument("--timeout", type=float, default=20)
    return parser.parse_intermixed_args()


def connect(args):
    headers = [tuple(part.strip() for part in h.split(":", 1)) for h in args.header]
    options = {
        "extra_headers": headers,
        "max_size": None,
        "compression": None,  # the bytes as sent, the same on every hop
        "ping_interval": None,  # no traffic of the client's own: idle means idle
        "open_timeout": args.timeout,
    }
    if args.ca:
        options["ssl"] = ssl.create_default_context(cafile=args.ca)
    if args.unix:
        return websockets.unix_connect(args.unix, args.url, **options)
    if args.connect:
        host, _, port = args.connect.rpartition(":")
        options.update(host=host, port=int(port))
    return websockets.connect(args.url, **options)


async def echo(ws, message, timeout):
    await ws.send(message)
    answer = await asyncio.wait_for(ws.recv(), timeout)
    if answer != message:
        raise RuntimeError("echo differs: %d %s back for %d sent" % (
            len(answer), type(answer).__name__, len(message)))


async def step(ws, text, timeout, result):
    kind, _, value = text.partition(":")
    if kind == "text":
        await echo(ws, value, timeout)
    elif kind == "binary":
        await echo(ws, os.urandom(int(value)), timeout)
    elif kind == "send":
        await ws.send(value)
    elif kind == "idle":
        await asyncio.sleep(float(value))
    elif kind == "expect-close":
        try:
            message = await asyncio.wait_for(ws.recv(), float(value))
            raise RuntimeError("a message of %d came instead of the close" % len(message))
        except ConnectionClosed:
            result["closed_by"] = "peer"
    elif kind == "close":
        await asyncio.wait_for(ws.close(), timeout)
        result["closed_by"] = "client"
    else:
        raise ValueError("unknown step " + text)


async def run(args):
    result = {"status": 0, "steps": [], "closed_by": None, "close_code": None, "close_reason": "",
              "error": None, "ok": False}
    try:
        ws = await connect(args)
    except InvalidStatusCode as refused:
        result["status"] = refused.status_code
        result["error"] = "handshake refused: %d" % refused.status_code
        return result
    except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as failed:
        result["error"] = "no handshake: %r" % failed
        return result
    result["status"] = 101
    try:
        for text in args.steps:
            entry = {"step": text, "ok": False}
            result["steps"].append(entry)
            try:
                await step(ws, text, args.timeout, result)
            except (ConnectionClosed, asyncio.TimeoutError, RuntimeError, OSError) as failed:
                entry["error"] = repr(failed)
                result["error"] = "step %s: %r" % (text, failed)
                break
            entry["ok"] = True
        else:
            result["ok"] = True
    finally:
        if result["closed_by"] is None and ws.closed:
            result["closed_by"] = "peer"
        result["close_code"] = ws.close_code
        result["close_reason"] = ws.close_reason or ""
        if not ws.closed:
            await asyncio.wait_for(ws.close(), args.timeout)
    return result


def main():
    args = parse_args()
    print(json.dumps(asyncio.run(run(args))), flush=True)


if __name__ == "__main__":
    sys.exit(main())
