#!/usr/bin/python3
"""Writes distinct tokens, one per line, for the verifier benchmarks: RS256
by default; with an EC key (P-256) ES256, with an Ed25519 key EdDSA.

    make_tokens.py KEY.pem KID ISSUER AUDIENCE COUNT FILES PREFIX...

For each PREFIX, writes PREFIX.0 .. PREFIX.(FILES-1), COUNT tokens each: one
file for each load-generator thread of one round. Claims: iss, aud,
iat = now, nbf = now - 60, exp = now + 280 (within the verifier's default
5-minute lifetime; TOKEN_LIFETIME=SECONDS sets another), and a jti never
used before. Signed in parallel with
python3-cryptography on every core this process may use (its callers pin it
to cores away from the proxy under test).
"""
import base64
import json
import multiprocessing
import os
import sys
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature


def segment(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def work(args):
    key_path, kid, issuer, audience, path, count, now, lifetime = args
    with open(key_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    if isinstance(key, ec.EllipticCurvePrivateKey):
        alg = "ES256"

        def sign(data):
            r, s = decode_dss_signature(key.sign(data, ec.ECDSA(hashes.SHA256())))
            return r.to_bytes(32, "big") + s.to_bytes(32, "big")
    elif isinstance(key, ed25519.Ed25519PrivateKey):
        alg = "EdDSA"
        sign = key.sign
    else:
        alg = "RS256"

        def sign(data):
            return key.sign(data, padding.PKCS1v15(), hashes.SHA256())
    header = segment(json.dumps({"alg": alg, "kid": kid, "typ": "JWT"}, separators=(",", ":")).encode())
    salt = os.urandom(8).hex()
    lines = []
    for i in range(count):
        claims = {"aud": audience, "exp": now + lifetime, "iat": now, "iss": issuer,
                  "jti": f"bench-{salt}-{i}", "nbf": now - 60}
        payload = segment(json.dumps(claims, separators=(",", ":")).encode())
        data = f"{header}.{payload}".encode()
        signature = sign(data)
        lines.append(f"{header}.{payload}.{segment(signature)}\n")
    with open(path, "w") as f:
        f.write("".join(lines))
    return count


def main():
    key_path, kid, issuer, audience, count, files = sys.argv[1:7]
    prefixes = sys.argv[7:]
    count, files = int(count), int(files)
    now = int(time.time())
    lifetime = int(os.environ.get("TOKEN_LIFETIME", "280"))
    # Files of more than a few thousand tokens are signed in pieces so that
    # every worker has a share, then joined.
    piece = 2000
    jobs, parts = [], {}
    for prefix in prefixes:
        for k in range(files):
            path = f"{prefix}.{k}"
            parts[path] = []
            for start in range(0, count, piece):
                part = f"{path}.part{start}"
                parts[path].append(part)
                jobs.append((key_path, kid, issuer, audience, part, min(piece, count - start), now, lifetime))
    processes = len(os.sched_getaffinity(0))
    with multiprocessing.Pool(processes) as pool:
        for _ in pool.imap_unordered(work, jobs):
            pass
    for path, pieces in parts.items():
        with open(path, "w") as out:
            for part in pieces:
                with open(part) as f:
                    out.write(f.read())
                os.remove(part)


if __name__ == "__main__":
    main()
