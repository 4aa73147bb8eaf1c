#!/usr/bin/env python3
"""Writes relay_fixed_v1_vectors.json: fixed-v1 profile and checkpoint tags made with the
cryptography package's HKDF and the standard library's hmac, never with our own code.

Run from this folder: python3 relay_fixed_v1_vectors.py > relay_fixed_v1_vectors.json
"""
import base64
import hmac
import hashlib
import json
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PROFILE_LABEL = b"zorvanta-relay-fixed-v1-profile-key"
CHECKPOINT_LABEL = b"zorvanta-relay-fixed-v1-checkpoint-key"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def derive(key, label):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=bytes(32), info=label).derive(key)


def checkpoint(key, attempt, a, b):
    msg = attempt.encode() + b"\0fixed-v1\0" + struct.pack(">QQ", a, b)
    return hmac.new(derive(key, CHECKPOINT_LABEL), msg, hashlib.sha256).digest()


def profile(key, attempt, size, count, identity):
    msg = attempt.encode() + b"\0fixed-v1\0" + struct.pack(">QQ", size, count) + identity.encode()
    return hmac.new(derive(key, PROFILE_LABEL), msg, hashlib.sha256).digest()


keys = [bytes(range(32)), bytes([0xA5] * 32)]
out = {"checkpoint_tags": [], "profile_tags": []}
for key in keys:
    for attempt, a, b in [("attempt-1", 0, 0), ("Ünïcode-attempt", 1048577, 2),
                          ("", 2**64 - 1, 4294967295)]:
        out["checkpoint_tags"].append({"key": key.hex(), "attempt": attempt, "a": str(a), "b": str(b),
                                       "tag": b64url(checkpoint(key, attempt, a, b))})
    for attempt, size, count, identity in [("attempt-1", 0, 1, '{"v":1}'),
                                           ("a2", 209715200, 200, '{"dev":"1","ino":"99","name":"é.bin"}')]:
        out["profile_tags"].append({"key": key.hex(), "attempt": attempt, "size": str(size),
                                    "count": str(count), "identity": identity,
                                    "tag": b64url(profile(key, attempt, size, count, identity))})
print(json.dumps(out, indent=1, ensure_ascii=False))
