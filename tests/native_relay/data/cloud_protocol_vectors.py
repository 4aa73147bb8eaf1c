#!/usr/bin/python3
"""Writes cloud_protocol_vectors.json: cloud v1 keys, sealed segment frames, commitment and recipient
prefix chains, sealed descriptor and final-manifest envelopes, staging-record additional data and a
checkpoint identity digest, all made with Debian's python3-cryptography (HKDF, AES-GCM), python3-nacl
(XChaCha20-Poly1305) and the standard library's hashlib and hmac, never with our own code.

Run from this folder: /usr/bin/python3 cloud_protocol_vectors.py > cloud_protocol_vectors.json
"""
import base64
import hashlib
import hmac
import json
import struct

import nacl.bindings
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MIB = 1048576
FRAME_LABEL = b"dfdbqfip-ymyrj-ytbzr-p8"
TRANSFER_KEY = bytes(range(32))
TRANSFER_ID = "8f0c6a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d"
FILE_ID = "1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0"
LOCATOR = base64.urlsafe_b64encode(bytes(range(16, 32))).rstrip(b"=").decode()


def derive(key, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=bytes(32), info=info).derive(key)


def pattern(size, seed):
    return bytes(((i * 131 + seed) & 0xFF) for i in range(size))


def segment_key(generation, segment, attempt, transfer_id=TRANSFER_ID, file_id=FILE_ID):
    info = b"\0".join([b"zorvanta-relay-cloud-v1-segment-key", transfer_id.encode(), file_id.encode(),
                       str(generation).encode(), str(segment).encode(), str(attempt).encode()])
    return derive(TRANSFER_KEY, info)


def seal_segment(data, size, fps, segment, generation, attempt):
    key = segment_key(generation, segment, attempt)
    frames = []
    first = segment * fps
    total_frames = (size - 1) // MIB + 1
    for f in range(first, min(first + fps, total_frames)):
        start = f * MIB
        n = min(MIB, size - start)
        header = b"ZV" + bytes([2, 1 if start + n == size else 0]) + struct.pack(">II", f, n)
        nonce = bytes(8) + struct.pack(">I", f)
        sealed = AESGCM(key).encrypt(nonce, data[start:start + n], FRAME_LABEL + header)
        frames.append(header + sealed)
    return key, frames


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


out = {"generator": "python3-cryptography, python3-nacl, hashlib, hmac",
       "transfer_key": TRANSFER_KEY.hex(), "transfer_id": TRANSFER_ID, "file_id": FILE_ID, "locator": LOCATOR,
       "descriptor_key": derive(TRANSFER_KEY, b"zorvanta-relay-cloud-v1-descriptor-key").hex(),
       "final_manifest_key": derive(TRANSFER_KEY, b"zorvanta-relay-cloud-v1-final-manifest-key").hex(),
       "recipient_capability": derive(TRANSFER_KEY, b"zorvanta-relay-cloud-v1-recipient\0" +
                                      TRANSFER_ID.encode()).hex(),
       "locator_hash": hashlib.sha256(LOCATOR.encode()).hexdigest()}

# Sealed segments: a three-frame segment under attempts 1 and 2, and a lone final frame further in.
SEGMENT_FILE_SIZE = 2 * MIB + 5
segment_file = pattern(SEGMENT_FILE_SIZE, 17)
out["segment_file"] = {"size": SEGMENT_FILE_SIZE, "seed": 17, "generation": 7}
out["segments"] = []
for fps, segment, attempt in [(4, 0, 1), (4, 0, 2), (1, 2, 1)]:
    key, frames = seal_segment(segment_file, SEGMENT_FILE_SIZE, fps, segment, 7, attempt)
    cipher = b"".join(frames)
    out["segments"].append({
        "frames_per_segment": fps, "segment_index": segment, "attempt": attempt, "segment_key": key.hex(),
        "frames": [{"header": fr[:12].hex(), "tag": fr[-16:].hex(), "sha256": hashlib.sha256(fr).hexdigest()}
                   for fr in frames],
        "cipher_length": len(cipher), "sha512": hashlib.sha512(cipher).hexdigest()})

# Commitment and recipient prefix chains of a four-segment file (one frame per segment), ordinal 2.
CHAIN_FILE_SIZE = 3 * MIB + 1000
chain_file = pattern(CHAIN_FILE_SIZE, 5)
commitment = bytes(32)
prefix = bytes(64)
chain = []
for segment in range(4):
    _, frames = seal_segment(chain_file, CHAIN_FILE_SIZE, 1, segment, 1, 1)
    sha = hashlib.sha512(b"".join(frames)).hexdigest()
    message = b"\0".join([b"zorvanta-relay-cloud-v1-commitment", b"2", str(segment).encode(), sha.encode(),
                          commitment.hex().encode()])
    commitment = hmac.new(TRANSFER_KEY, message, hashlib.sha256).digest()
    plain = chain_file[segment * MIB:(segment + 1) * MIB]
    prefix = hashlib.sha512(prefix + hashlib.sha512(plain).digest()).digest()
    chain.append({"segment_sha512": sha, "commitment": commitment.hex(), "recipient_prefix": prefix.hex()})
out["chain_file"] = {"size": CHAIN_FILE_SIZE, "seed": 5, "frames_per_segment": 1, "file_ordinal": 2,
                     "generation": 1, "attempt": 1, "steps": chain}

# Descriptor and final manifest envelopes with fixed nonces.
descriptor = {"version": 1, "transport": "cloud_backed", "transfer_id": TRANSFER_ID, "generation": 7,
              "frames_per_segment": 4,
              "files": [{"file_id": FILE_ID, "name": "report \u00e9t\u00e9.pdf", "size": str(SEGMENT_FILE_SIZE)}]}
descriptor_nonce = bytes(range(100, 124))
descriptor_text = canonical(descriptor)
descriptor_aad = b"zorvanta-relay-cloud-v1-descriptor\0" + LOCATOR.encode()
descriptor_envelope = descriptor_nonce + nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(
    descriptor_text, descriptor_aad, descriptor_nonce, bytes.fromhex(out["descriptor_key"]))
manifest = {"version": 1, "transport": "cloud_backed", "transfer_id": TRANSFER_ID, "generation": 7,
            "files": [{"file_id": FILE_ID, "segment_count": "1", "commitment": chain[3]["commitment"]}]}
manifest_nonce = bytes(range(200, 224))
manifest_text = canonical(manifest)
manifest_aad = b"zorvanta-relay-cloud-v1-final-manifest\0" + LOCATOR.encode()
manifest_envelope = manifest_nonce + nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(
    manifest_text, manifest_aad, manifest_nonce, bytes.fromhex(out["final_manifest_key"]))
out["descriptor"] = {"object": descriptor, "text": descriptor_text.decode(), "nonce": descriptor_nonce.hex(),
                     "additional_data": descriptor_aad.hex(), "envelope": descriptor_envelope.hex()}
out["final_manifest"] = {"object": manifest, "text": manifest_text.decode(), "nonce": manifest_nonce.hex(),
                         "additional_data": manifest_aad.hex(), "envelope": manifest_envelope.hex()}

# Staging record: additional data as golden bytes and one record sealed by PyNaCl.
binding = {"transfer_id": TRANSFER_ID, "file_id": FILE_ID, "owner_identity": "owner \u00e9 \"q\"\\\n\x01",
           "source_identity": "2049:0000000000000000000000000000a1b2", "generation": "7", "attempt": "1",
           "frames_per_segment": "4", "file_ordinal": "2", "logical_size": str(SEGMENT_FILE_SIZE)}
staging_aad = b"zv-cloud-staging-v1:" + canonical({"identity": binding, "index": "0", "kind": "segment"})
staging_nonce = bytes(range(50, 74))
staging_payload = canonical({"sha512": out["segments"][0]["sha512"]})
staging_sealed = staging_nonce + nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(
    staging_payload, staging_aad, staging_nonce, TRANSFER_KEY)
out["staging"] = {"binding": binding, "kind": "segment", "index": 0, "additional_data": staging_aad.hex(),
                  "record": "zv-cloud-staging-v1:" + base64.urlsafe_b64encode(staging_sealed).rstrip(b"=").decode()}

# Checkpoint identity: the 21 fields, each followed by a NUL byte.
checkpoint_fields = ["5", "receive", TRANSFER_ID, FILE_ID, "owner-1", "", "/tmp/in/" + FILE_ID + ".part",
                     "/tmp/out/report.pdf", "cloud-checkpoint:abc", "2049:000000000000000000000000000000ff",
                     "7", "1", "4", "2", "1", str(SEGMENT_FILE_SIZE), "3",
                     chain[0]["commitment"], chain[0]["recipient_prefix"], "https://api.example.test",
                     "https://edge.example.test:8443/"]
identity = b"".join(field.encode() + b"\0" for field in checkpoint_fields)
out["checkpoint"] = {"fields": checkpoint_fields, "binding": hashlib.sha256(identity).hexdigest()}

print(json.dumps(out, indent=1, ensure_ascii=False))
