#!/usr/bin/env python3
"""Writes relay_vectors.json: values the relay tests compare against, made with hashlib, the
cryptography package and the openssl command, never with our own code.

XChaCha20-Poly1305 is HChaCha20 (written here from its published definition and checked against
the published test vectors below) followed by ChaCha20-Poly1305 from the cryptography package.

Run from this folder: python3 relay_vectors.py > relay_vectors.json
"""
import base64
import hashlib
import hmac
import json
import struct
import subprocess

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LINK_KEY_LABEL = b"zorvanta-relay-single-link-key-v1"
DESCRIPTOR_LABEL = b"zorvanta-relay-single-link-descriptor-v1"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def rotl(v, c):
    return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 7)


def hchacha20(key, nonce16):
    s = list(struct.unpack("<4I", b"expand 32-byte k")) + list(struct.unpack("<8I", key)) + \
        list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        quarter(s, 0, 4, 8, 12); quarter(s, 1, 5, 9, 13); quarter(s, 2, 6, 10, 14); quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15); quarter(s, 1, 6, 11, 12); quarter(s, 2, 7, 8, 13); quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def xchacha_seal(key, nonce24, plaintext, aad):
    subkey = hchacha20(key, nonce24[:16])
    return ChaCha20Poly1305(subkey).encrypt(b"\0\0\0\0" + nonce24[16:], plaintext, aad)


def check_xchacha():
    # draft-irtf-cfrg-xchacha, 2.2.1 (HChaCha20) and A.3.1 (AEAD_XChaCha20_Poly1305).
    key = bytes(range(32))
    subkey = hchacha20(key, bytes.fromhex("000000090000004a0000000031415927"))
    assert subkey.hex() == "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc", subkey.hex()
    sealed = xchacha_seal(bytes(range(0x80, 0xa0)), bytes(range(0x40, 0x58)),
                          b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                          b"the future, sunscreen would be it.", bytes.fromhex("50515253c0c1c2c3c4c5c6c7"))
    assert sealed[-16:].hex() == "c0875924c1c7987947deafd8780acf49", sealed[-16:].hex()


def openssl_hkdf(link_key):
    out = subprocess.run(["openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256",
                          "-kdfopt", "hexkey:" + link_key.hex(), "-kdfopt", "hexsalt:" + "00" * 32,
                          "-kdfopt", "info:" + LINK_KEY_LABEL.decode(), "HKDF"],
                         check=True, capture_output=True, text=True).stdout.strip()
    return bytes.fromhex(out.replace(":", ""))


def descriptor_key(link_key):
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=bytes(32), info=LINK_KEY_LABEL).derive(link_key)
    assert key == openssl_hkdf(link_key)
    # The two HMAC steps of RFC 5869, spelled out.
    prk = hmac.new(bytes(32), link_key, hashlib.sha256).digest()
    assert key == hmac.new(prk, LINK_KEY_LABEL + b"\x01", hashlib.sha256).digest()
    return key


def descriptor_case(name, link_key, locator, nonce, descriptor, aad_transfer_id=None):
    plaintext = json.dumps(descriptor, separators=(",", ":")).encode()
    aad = DESCRIPTOR_LABEL + b"\0" + locator.encode() + b"\0" + (aad_transfer_id or descriptor["transfer_id"]).encode()
    sealed = nonce + xchacha_seal(descriptor_key(link_key), nonce, plaintext, aad)
    return {"name": name, "link_key": b64url(link_key), "locator": locator, "encrypted": b64url(sealed),
            "transfer_id": descriptor["transfer_id"], "descriptor": descriptor}


def main():
    check_xchacha()
    partial = []
    for transfer_id, target in [("t1", "/data/x.bin"), ("t2", "/data/x.bin"), ("t1", "/data/dir/"),
                                ("f47ac10b-58cc-4372-a567-0e02b2c3d479", "/home/u/Downloads/r%2port.pdf")]:
        digest = hashlib.sha256(transfer_id.encode() + b"\n" + target.encode()).hexdigest()
        partial.append({"transfer_id": transfer_id, "target": target, "hash16": digest[:16]})

    locators = []
    for raw in [bytes(16), bytes(range(16)), bytes(range(100, 116))]:
        text = b64url(raw)
        locators.append({"locator": text, "sha256": hashlib.sha256(text.encode()).hexdigest()})

    fingerprints = [{"text": t, "fingerprint": hashlib.sha256(t.encode()).hexdigest()[:16]}
                    for t in ["transfer-123", "zv", "é"]]

    link_keys = []
    for raw in [bytes(32), bytes(range(32)), bytes(range(200, 232))]:
        link_keys.append({"link_key": b64url(raw), "descriptor_key": descriptor_key(raw).hex()})

    transfer_id = "3f2c1d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f5"
    locator = b64url(bytes(range(16)))
    descriptors = [
        descriptor_case("plain", bytes(range(32)), locator, bytes(range(24)),
                        {"version": 1, "transfer_id": transfer_id, "direct_url_token": "ZHA",
                         "encryption": "none", "content_key": "", "resume_profile": "",
                         "encryption_attempt_id": ""}),
        descriptor_case("encrypted resumable", bytes(range(1, 33)), locator, bytes(range(50, 74)),
                        {"transfer_id": transfer_id, "version": 1, "encryption": "v2",
                         "content_key": b64url(bytes(range(7, 39))), "direct_url_token": "d3NzOi8vcmVsYXk",
                         "resume_profile": "fixed-v1", "encryption_attempt_id": "attempt-1"}),
        descriptor_case("eight members", bytes(range(32)), locator, bytes(range(24)),
                        {"version": 1, "transfer_id": transfer_id, "direct_url_token": "ZHA",
                         "encryption": "none", "content_key": "", "resume_profile": "",
                         "encryption_attempt_id": "", "extra": 1}),
        descriptor_case("version as text", bytes(range(32)), locator, bytes(range(24)),
                        {"version": "1", "transfer_id": transfer_id, "direct_url_token": "ZHA",
                         "encryption": "none", "content_key": "", "resume_profile": "",
                         "encryption_attempt_id": ""}),
    ]
    json.dump({"partial_paths": partial, "locator_hashes": locators, "fingerprints": fingerprints,
               "descriptor_keys": link_keys, "descriptors": descriptors}, __import__("sys").stdout, indent=1)
    print()


main()
