#!/usr/bin/python3
"""A gRPC service and client (python3-grpcio) for the end-to-end tests,
speaking raw bytes so that no generated code is needed.

    grpc_peer.py server PORT CALLS_LOG        # insecure, on 127.0.0.1:PORT
    grpc_peer.py client TARGET TOKENS_FILE    # one JSON line per call
    grpc_peer.py client TARGET -              # no tokens of its own (a signer adds them)

The service echoes: Unary returns its request, ServerStream returns it three
times, ClientStream returns the requests joined, Bidi echoes each request as
it comes. Each call it serves is one line "METHOD JTI" in CALLS_LOG, and
every answer ends with the trailer "x-served: yes".

The client makes the four calls, each with the next token of TOKENS_FILE as
its bearer token, then the first token again on a unary call (a replay),
and prints for each: the call, its status code name, the messages, the
trailers and the details. Without tokens there is no replay to make. The
environment's http_proxy is honoured, as grpcio does by default.
"""
import base64
import json
import sys
from concurrent import futures

import grpc

SERVICE = "sealpost.test.Echo"


def jti(context):
    for key, value in context.invocation_metadata():
        if key == "authorization" and value.lower().startswith("bearer "):
            payload = value[7:].split(".")[1]
            payload += "=" * (-len(payload) % 4)
            return json.loads(base64.urlsafe_b64decode(payload)).get("jti", "-")
    return "-"


def serve(port, log_path):
    def record(name, context):
        # Opened per call, so that the test may empty the file between runs.
        with open(log_path, "a") as log:
            log.write(f"{name} {jti(context)}\n")
        context.set_trailing_metadata((("x-served", "yes"),))

    def unary(request, context):
        record("Unary", context)
        return request

    def server_stream(request, context):
        record("ServerStream", context)
        for _ in range(3):
            yield request

    def client_stream(requests, context):
        record("ClientStream", context)
        return b"+".join(requests)

    def bidi(requests, context):
        record("Bidi", context)
        for request in requests:
            yield request

    handlers = {
        "Unary": grpc.unary_unary_rpc_method_handler(unary),
        "ServerStream": grpc.unary_stream_rpc_method_handler(server_stream),
        "ClientStream": grpc.stream_unary_rpc_method_handler(client_stream),
        "Bidi": grpc.stream_stream_rpc_method_handler(bidi),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
    server.add_insecure_port(f"127.0.0.1:{port}")
    server.start()
    print("serving", flush=True)
    server.wait_for_termination()


def outcome(name, call, messages):
    try:
        got = [m.decode() for m in messages()]
        code = call.code().name
        details = call.details()
        trailers = dict(call.trailing_metadata() or ())
    except grpc.RpcError as error:
        got = []
        code = error.code().name
        details = error.details()
        trailers = dict(error.trailing_metadata() or ())
    print(json.dumps({"call": name, "code": code, "messages": got, "trailers": trailers, "details": details}),
          flush=True)


def client(target, tokens_path):
    if tokens_path == "-":
        tokens = None
    else:
        with open(tokens_path) as f:
            tokens = [line.strip() for line in f if line.strip()]
    channel = grpc.insecure_channel(target)
    grpc.channel_ready_future(channel).result(timeout=20)

    def auth(index):
        return (("authorization", f"Bearer {tokens[index]}"),) if tokens else ()

    def method(kind, name):
        return getattr(channel, kind)(f"/{SERVICE}/{name}")

    call = method("unary_unary", "Unary").future(b"one", metadata=auth(0), timeout=20)
    outcome("Unary", call, lambda: [call.result()])
    call = method("unary_stream", "ServerStream")(b"many", metadata=auth(1), timeout=20)
    outcome("ServerStream", call, lambda: list(call))
    call = method("stream_unary", "ClientStream").future(iter([b"a", b"b", b"c"]), metadata=auth(2), timeout=20)
    outcome("ClientStream", call, lambda: [call.result()])
    call = method("stream_stream", "Bidi")(iter([b"x", b"y"]), metadata=auth(3), timeout=20)
    outcome("Bidi", call, lambda: list(call))
    if tokens:
        call = method("unary_unary", "Unary").future(b"again", metadata=auth(0), timeout=20)
        outcome("Replay", call, lambda: [call.result()])


if __name__ == "__main__":
    if sys.argv[1] == "server":
        serve(int(sys.argv[2]), sys.argv[3])
    else:
        client(sys.argv[2], sys.argv[3])
