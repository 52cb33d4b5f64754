#!/usr/bin/python3
"""Writes N distinct RS256 tokens, one per line, for the verifier benchmark.

    make_tokens.py KEY.pem KID ISSUER AUDIENCE N OUT [PROCESSES]

Claims: iss, aud, iat = now, nbf = now - 60, exp = now + 280 (within the
verifier's default 5-minute lifetime), and a unique jti. Signed in parallel
with python3-cryptography.
"""
import base64
import json
import multiprocessing
import os
import sys
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding


def segment(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def work(args):
    key_path, kid, issuer, audience, start, count, now = args
    with open(key_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    header = segment(json.dumps({"alg": "RS256", "kid": kid, "typ": "JWT"}, separators=(",", ":")).encode())
    salt = os.urandom(6).hex()
    lines = []
    for i in range(start, start + count):
        claims = {"aud": audience, "exp": now + 280, "iat": now, "iss": issuer,
                  "jti": f"bench-{salt}-{i}", "nbf": now - 60}
        payload = segment(json.dumps(claims, separators=(",", ":")).encode())
        data = f"{header}.{payload}".encode()
        signature = key.sign(data, padding.PKCS1v15(), hashes.SHA256())
        lines.append(f"{header}.{payload}.{segment(signature)}\n")
    return "".join(lines)


def main():
    key_path, kid, issuer, audience, n, out = sys.argv[1:7]
    processes = int(sys.argv[7]) if len(sys.argv) > 7 else os.cpu_count()
    n = int(n)
    now = int(time.time())
    chunk = 2000
    jobs = [(key_path, kid, issuer, audience, s, min(chunk, n - s), now) for s in range(0, n, chunk)]
    with multiprocessing.Pool(processes) as pool, open(out, "w") as f:
        for text in pool.imap(work, jobs):
            f.write(text)


if __name__ == "__main__":
    main()
