#!/usr/bin/python3
"""Writes primitive_vectors.json from independent implementations.

Run once by hand with Debian's python3-cryptography, python3-nacl and python3-argon2
(never by the tests):  /usr/bin/python3 make_primitive_vectors.py > primitive_vectors.json
It also reads ml_kem_768_vectors.json (made by make_ml_kem_768_vectors.mjs) to build
sealed ML-KEM keys around the independent ML-KEM ciphertexts and shared secrets.
"""
import hashlib
import json
import os
import struct

import argon2.low_level
import nacl.bindings
import nacl.public
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HERE = os.path.dirname(os.path.abspath(__file__))


def pattern(length, a, b):
    return bytes((j * a + b) & 0xFF for j in range(length))


def hx(b):
    return b.hex()


def hmac_sha256(key, msg):
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(msg)
    return h.finalize()


def hkdf(ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(ikm)


def xchacha_seal(key, nonce, secret):
    return nonce + nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(secret, None, nonce, key)


out = {"generator": "python3-cryptography, python3-nacl, python3-argon2, hashlib"}

out["hmac_sha256"] = [
    {"name": name, "key": hx(key), "message": hx(msg), "mac": hx(hmac_sha256(key, msg))}
    for name, key, msg in [
        ("empty message", pattern(32, 3, 1), b""),
        ("short text", pattern(32, 5, 9), b"zorvanta manifest"),
        ("two blocks", bytes(32), pattern(130, 11, 7)),
        ("all-ones key", b"\xff" * 32, pattern(64, 1, 0)),
    ]
]

out["hkdf_sha256"] = [
    {"name": name, "input_key": hx(ikm), "label": hx(label), "okm": hx(hkdf(ikm, label))}
    for name, ikm, label in [
        ("metadata key", pattern(32, 7, 3), b"zorvan-vault-metadata-key-v1"),
        ("name lookup key", pattern(32, 7, 3), b"zorvan-vault-name-lookup-key-v1"),
        ("search key", pattern(32, 7, 3), b"zorvan-vault-search-key-v1"),
        ("manifest auth key", pattern(32, 13, 5), b"zorvanta-vault-v1-manifest-auth"),
        ("empty label", bytes(32), b""),
    ]
]

# Vault chunk AES-256-GCM: nonce = 4 zero bytes || be64(index); AAD = label || object id || be64(index).
chunk_key = pattern(32, 17, 4)
object_id = pattern(16, 29, 200)
out["chunk_key"] = hx(chunk_key)
out["chunk_object_id"] = hx(object_id)
chunks = []
for name, index, plaintext in [
    ("index 0, empty", 0, b""),
    ("index 1, one byte", 1, b"\x42"),
    ("index 7, 100 bytes", 7, pattern(100, 3, 77)),
    ("index 2^32", 2**32, pattern(33, 5, 1)),
    ("index 2^32 + 1", 2**32 + 1, pattern(33, 5, 1)),
    ("largest index", 2**64 - 1, pattern(48, 9, 2)),
]:
    nonce = b"\x00" * 4 + struct.pack(">Q", index)
    aad = b"zorvan-vault-chunk-v1" + object_id + struct.pack(">Q", index)
    sealed = AESGCM(chunk_key).encrypt(nonce, plaintext, aad)
    chunks.append({"name": name, "index": str(index), "plaintext": hx(plaintext), "nonce": hx(nonce),
                   "aad": hx(aad), "ciphertext": hx(sealed[:-16]), "tag": hx(sealed[-16:])})
out["aes_256_gcm_chunks"] = chunks

# Additional-data builders recomputed from their byte layout.
def meta_aad(label, texts, a, b):
    return label + b"\x00" + b"".join(t.encode() + b"\x00" for t in texts) + str(a).encode() + b"\x00" + str(b).encode()


out["metadata_aad_v1"] = [
    {"name": name, "texts": texts, "first": str(a), "second": str(b), "aad": hx(meta_aad(b"zorvan-vault-metadata-v1", texts, a, b))}
    for name, texts, a, b in [
        ("plain", ["vault-1", "object-2", "file"], 1, 2),
        ("empty texts, zero numbers", ["", "", ""], 0, 0),
        ("utf-8 and largest number", ["v\u00e4ult", "\u6587\u4ef6", "folder"], 2**64 - 1, 10),
    ]
]
out["metadata_aad_v2"] = [
    {"name": name, "texts": texts, "first": str(a), "second": str(b), "aad": hx(meta_aad(b"zorvan-vault-metadata-v2", texts, a, b))}
    for name, texts, a, b in [
        ("plain", ["vault-1", "object-2", "file", "team-9"], 3, 4),
        ("utf-8", ["\u00e9", "b", "", "d"], 18446744073709551615, 0),
    ]
]


def intake_aad(vault_id, object_id_text, n):
    return (b"zorvan-vault-intake-sender-note-v1" + b"\x00" + vault_id.encode() + b"\x00" + object_id_text.encode()
            + b"\x00file\x001\x001\x003\x00" + str(n).encode())


metadata_key = pattern(32, 23, 6)
metadata_nonce = pattern(12, 31, 8)
out["metadata_key"] = hx(metadata_key)
out["metadata_nonce"] = hx(metadata_nonce)
notes = []
for name, vault_id, obj, n, note in [
    ("n = 1", "vault-abc", "object-def", 1, b"hello from the sender"),
    ("n = 12", "v", "o", 12, b""),
    ("utf-8 ids", "v\u00e4", "\u00f6bj", 4294967296, pattern(40, 3, 3)),
]:
    aad = intake_aad(vault_id, obj, n)
    notes.append({"name": name, "vault_id": vault_id, "object_id": obj, "n": str(n), "aad": hx(aad),
                  "plaintext": hx(note), "sealed": hx(AESGCM(metadata_key).encrypt(metadata_nonce, note, aad))})
out["intake_sender_notes"] = notes

out["recovery_wrap_key"] = [
    {"name": name, "phrase": phrase,
     "key": hx(hashlib.blake2b(b"zorvan-vault-recovery-wrap-key-v1" + phrase.encode(), digest_size=32).digest())}
    for name, phrase in [
        ("empty phrase", ""),
        ("words", "apple banana cherry delta echo foxtrot"),
        ("utf-8 with spaces kept", "  \u00e4pfel Birne  "),
    ]
]

out["argon2id"] = [
    {"name": name, "password": pw, "salt": hx(salt), "ops": ops, "mem_bytes": mem_kib * 1024,
     "key": hx(argon2.low_level.hash_secret_raw(pw.encode(), salt, time_cost=ops, memory_cost=mem_kib,
                                                parallelism=1, hash_len=32, type=argon2.low_level.Type.ID))}
    for name, pw, salt, ops, mem_kib in [
        ("small memory", "correct horse battery staple", pattern(16, 1, 1), 2, 64),
        ("utf-8 password", "p\u00e4ssw\u00f6rd", pattern(16, 7, 100), 3, 1024),
        ("empty password", "", bytes(16), 1, 256),
    ]
]

# XChaCha20-Poly1305 wraps made by libsodium through PyNaCl with fixed nonces.
wrap_key = pattern(32, 37, 11)
out["wrap_key"] = hx(wrap_key)
out["xchacha_wraps"] = [
    {"name": name, "secret": hx(secret), "wrapped": hx(xchacha_seal(wrap_key, pattern(24, 41, n), secret))}
    for n, (name, secret) in enumerate([
        ("32-byte secret", pattern(32, 43, 12)),
        ("empty secret", b""),
        ("64-byte seed", pattern(64, 47, 13)),
    ])
]

# Sealed boxes made by PyNaCl to a fixed recipient.
recipient = nacl.public.PrivateKey(pattern(32, 53, 14))
out["sealed_box_recipient"] = {"public_key": hx(bytes(recipient.public_key)), "secret_key": hx(bytes(recipient))}
out["sealed_boxes"] = [
    {"name": name, "secret": hx(secret), "sealed": hx(nacl.public.SealedBox(recipient.public_key).encrypt(secret))}
    for name, secret in [("pattern secret", pattern(32, 59, 15)), ("zero secret", bytes(32))]
]
wrapping = pattern(32, 61, 16)
wrapped_box_secret_key = xchacha_seal(wrapping, pattern(24, 67, 17), bytes(recipient))
out["wrapped_x25519"] = {"wrapping_key": hx(wrapping), "wrapped_secret_key": hx(wrapped_box_secret_key)}

# Sealed ML-KEM keys: independent ciphertext || xchacha wrap of a secret under the shared secret,
# and the version-2 wrapped private key (the 64-byte seed under xchacha_wrap_secret).
with open(os.path.join(HERE, "ml_kem_768_vectors.json")) as f:
    kem = json.load(f)["cases"]
kem_wrapping = pattern(32, 71, 18)
sealed_keys = []
for n, case in enumerate(kem):
    secret = pattern(32, 73 + n, 19)
    sealed = bytes.fromhex(case["ciphertext"]) + xchacha_seal(bytes.fromhex(case["shared_secret"]),
                                                             pattern(24, 79, n), secret)
    wrapped_seed = xchacha_seal(kem_wrapping, pattern(24, 83, n), bytes.fromhex(case["seed"]))
    assert len(sealed) == 1160 and len(wrapped_seed) == 104
    sealed_keys.append({"name": case["name"], "seed": case["seed"], "secret": hx(secret), "sealed_key": hx(sealed),
                        "wrapped_seed": hx(wrapped_seed)})
out["ml_kem_sealed_keys"] = {"wrapping_key": hx(kem_wrapping), "cases": sealed_keys}

# Relay frames: nonce = 8 zero bytes || be32(sequence); AAD = label || the 12 header bytes.
relay = []
for name, key, final, seq, payload in [
    ("AES-128, first frame", pattern(16, 89, 20), 0, 0, pattern(40, 97, 21)),
    ("AES-256, final frame", pattern(32, 101, 22), 1, 7, pattern(19, 103, 23)),
    ("AES-256, empty final frame at the last sequence", pattern(32, 107, 24), 1, 0xFFFFFFFF, b""),
]:
    header = b"ZV" + bytes([2, final]) + struct.pack(">II", seq, len(payload))
    sealed = AESGCM(key).encrypt(b"\x00" * 8 + struct.pack(">I", seq), payload, b"dfdbqfip-ymyrj-ytbzr-p8" + header)
    relay.append({"name": name, "key": hx(key), "final": final, "sequence": seq, "payload": hx(payload),
                  "frame": hx(header + sealed)})
out["relay_frames"] = relay

# Vault manifest v1: length-prefixed strings, big-endian integers, HMAC-SHA-256 under
# HKDF-SHA-256(file key, "zorvanta-vault-v1-manifest-auth").
def manifest_string(text):
    return struct.pack(">H", len(text)) + text


CHUNK = 33554432
manifest_key = pattern(32, 109, 25)
manifests = []
for name, oid, plaintext_size, chunk_sizes in [
    ("empty file", pattern(16, 113, 26), 0, [0]),
    ("one full chunk", pattern(16, 127, 27), CHUNK, [CHUNK]),
    ("one byte past a chunk", pattern(16, 127, 27), CHUNK + 1, [CHUNK, 1]),
    ("three chunks", bytes(16), 2 * CHUNK + 1000, [CHUNK, CHUNK, 1000]),
    ("full chunk then an empty chunk", pattern(16, 131, 28), CHUNK, [CHUNK, 0]),
]:
    ciphertext_size = plaintext_size + 16 * len(chunk_sizes)
    encoded = (manifest_string(b"zorvanta-vault-manifest-v1") + manifest_string(b"zorvanta-vault") + struct.pack(">I", 1)
               + manifest_string(b"AES-256-GCM") + manifest_string(b"fixed-zero32-be64-index-v1") + oid
               + struct.pack(">QQQQ", plaintext_size, ciphertext_size, CHUNK, len(chunk_sizes)))
    for i, size in enumerate(chunk_sizes):
        encoded += struct.pack(">QQQ", i, size, size + 16)
    tag = hmac_sha256(hkdf(manifest_key, b"zorvanta-vault-v1-manifest-auth"), encoded)
    manifests.append({"name": name, "object_id": hx(oid), "plaintext_size": str(plaintext_size),
                      "ciphertext_size": str(ciphertext_size), "chunk_plaintext_sizes": [str(c) for c in chunk_sizes],
                      "encoded": hx(encoded), "tag": hx(tag)})
out["vault_manifest"] = {"file_key": hx(manifest_key), "cases": manifests}

print(json.dumps(out, indent=1, ensure_ascii=False))
