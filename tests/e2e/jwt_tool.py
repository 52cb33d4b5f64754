#!/usr/bin/python3
"""Makes and checks tokens with python3-jwt, an implementation independent
of sealpost's, for the end-to-end tests.

    jwt_tool.py make KEY.pem '{"iss": "a", ...}' [--kid K | --no-kid] [--tamper] [--count N]
                [--alg ALG] [--der]
    jwt_tool.py check PUB.pem TOKEN AUDIENCE ISSUER [--alg ALG]
    jwt_tool.py jwk PUB.pem KID                               # the key as JWK JSON

--alg names the algorithm (RS256 by default); --der rewrites an ECDSA
signature from the JWS form r || s into DER, the form JWS does not allow.
"""
import argparse
import json
import sys

import jwt


def make(args):
    with open(args.key) as f:
        key = f.read()
    headers = {} if args.no_kid else {"kid": args.kid}
    claims = json.loads(args.claims)
    for i in range(args.count):
        # More than one token: each its own jti, so that none is a replay.
        if args.count > 1:
            claims = dict(claims, jti=f"{json.loads(args.claims)['jti']}-{i}")
        token = jwt.encode(claims, key, algorithm=args.alg, headers=headers)
        if args.der:
            token = to_der(token)
        if args.tamper:
            head, payload, signature = token.split(".")
            # Flip one bit of the first signature byte: still valid base64url.
            first = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
            flipped = first[first.index(signature[0]) ^ 1]
            token = ".".join([head, payload, flipped + signature[1:]])
        print(token)


def to_der(token):
    from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
    head, payload, signature = token.split(".")
    raw = jwt.utils.base64url_decode(signature)
    half = len(raw) // 2
    der = encode_dss_signature(int.from_bytes(raw[:half], "big"), int.from_bytes(raw[half:], "big"))
    return ".".join([head, payload, jwt.utils.base64url_encode(der).decode()])


def check(args):
    with open(args.pub) as f:
        key = f.read()
    claims = jwt.decode(args.token, key, algorithms=[args.alg], audience=args.audience,
                        issuer=args.issuer, options={"require": ["exp", "nbf", "iat", "aud", "iss"]})
    print(json.dumps(claims, sort_keys=True))


def jwk(args):
    from cryptography.hazmat.primitives import serialization
    with open(args.pub, "rb") as f:
        key = serialization.load_pem_public_key(f.read())
    jwk = json.loads(jwt.algorithms.RSAAlgorithm.to_jwk(key))
    print(json.dumps({"kid": args.kid, "kty": "RSA", "alg": "RS256", "use": "sig", "e": jwk["e"], "n": jwk["n"]}))


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    m = sub.add_parser("make")
    m.add_argument("key")
    m.add_argument("claims")
    m.add_argument("--kid", default="demo")
    m.add_argument("--no-kid", action="store_true")
    m.add_argument("--tamper", action="store_true")
    m.add_argument("--count", type=int, default=1)
    m.add_argument("--alg", default="RS256")
    m.add_argument("--der", action="store_true")
    c = sub.add_parser("check")
    c.add_argument("pub")
    c.add_argument("token")
    c.add_argument("audience")
    c.add_argument("issuer")
    c.add_argument("--alg", default="RS256")
    j = sub.add_parser("jwk")
    j.add_argument("pub")
    j.add_argument("kid")
    args = parser.parse_args()
    try:
        {"make": make, "check": check, "jwk": jwk}[args.command](args)
    except jwt.PyJWTError as error:
        print(f"refused: {error}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
