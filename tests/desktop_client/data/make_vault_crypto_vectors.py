#!/usr/bin/python3
"""Writes vault_crypto_vectors.json from independent implementations.

Run once by hand with Debian's python3-cryptography, python3-nacl and python3-argon2
(never by the tests):
    /usr/bin/python3 make_vault_crypto_vectors.py > vault_crypto_vectors.json
ML-KEM-768 ciphertexts and shared secrets come from the @noble/post-quantum vectors
committed in tests/client_side_crypto/data; the sealed keys are built around them here.
"""
import base64
import hashlib
import json
import os
import re
import struct
import unicodedata

import argon2.low_level
import nacl.bindings
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HERE = os.path.dirname(os.path.abspath(__file__))
CHUNK = 33554432


def pattern(length, a, b):
    return bytes((j * a + b) & 0xFF for j in range(length))


def hx(b):
    return b.hex()


def b64(b):
    return base64.b64encode(b).decode()


def hmac_sha256(key, msg):
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(msg)
    return h.finalize()


def hkdf(ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=bytes(32), info=info).derive(ikm)


def xchacha(key, nonce, secret):
    return nonce + nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(secret, None, nonce, key)


def uuid_bytes(text):
    return bytes.fromhex(text.replace("-", ""))


def be64(v):
    return struct.pack(">Q", v)


def mstr(s):
    b = s.encode()
    return struct.pack(">H", len(b)) + b


out = {"generator": "python3-cryptography, python3-nacl, python3-argon2, hashlib, unicodedata"}

# Blocks: AES-256-GCM, nonce 4 zero bytes + be64 index, AAD label + uuid + be64 index.
FILE_KEY = pattern(32, 7, 3)
OBJECT_ID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"
out["file_key"] = hx(FILE_KEY)
out["object_id"] = OBJECT_ID
blocks = []
for index, plain in [(0, pattern(100, 5, 1)), (1, pattern(17, 3, 9)), (7, pattern(70000, 1, 4)), (0, b"")]:
    nonce = bytes(4) + be64(index)
    aad = b"zorvan-vault-chunk-v1" + uuid_bytes(OBJECT_ID) + be64(index)
    sealed = AESGCM(FILE_KEY).encrypt(nonce, plain, aad)
    blocks.append({"index": index, "plaintext": hx(plain), "stored": hx(sealed), "tag": hx(sealed[-16:])})
out["blocks"] = blocks

# Manifests of files of 0, 1, 32 MiB and 32 MiB + 1 bytes.
manifest_key = hkdf(FILE_KEY, b"zorvanta-vault-v1-manifest-auth")
manifests = []
for size in [0, 1, CHUNK, CHUNK + 1]:
    n = max(1, -(-size // CHUNK))
    chunks = []
    for i in range(n):
        p = min(CHUNK, size - i * CHUNK)
        chunks.append((i, p, p + 16))
    total = sum(c[2] for c in chunks)
    body = (mstr("zorvanta-vault-manifest-v1") + mstr("zorvanta-vault") + struct.pack(">I", 1) + mstr("AES-256-GCM")
            + mstr("fixed-zero32-be64-index-v1") + uuid_bytes(OBJECT_ID) + be64(size) + be64(total) + be64(CHUNK)
            + be64(n))
    for c in chunks:
        body += be64(c[0]) + be64(c[1]) + be64(c[2])
    assert len(body) == 137 + 24 * n
    tag = hmac_sha256(manifest_key, body)
    manifests.append({"plaintext_size": size, "blocks": [list(c) for c in chunks], "ciphertext_size": total,
                      "manifest": hx(body), "tag": hx(tag), "tag_b64": b64(tag)})
out["manifests"] = manifests

# Metadata envelopes.
DIR_KEY = pattern(32, 13, 5)
metadata_key = hkdf(DIR_KEY, b"zorvan-vault-metadata-key-v1")
out["directory_key"] = hx(DIR_KEY)
out["metadata_key"] = hx(metadata_key)


def metadata_aad(alg, vault_id, object_uuid, parent, kind, generation, schema):
    generation = max(generation, 1)
    schema = max(schema, 1)
    if alg == 1:
        fields = ["zorvan-vault-metadata-v1", vault_id, parent, kind, str(generation), str(schema)]
    else:
        fields = ["zorvan-vault-metadata-v2", vault_id, object_uuid, parent, kind, str(generation), str(schema)]
    return b"\x00".join(f.encode() for f in fields)


VAULT_ID = "9b2d6f3e-1c4a-4e8b-9f0d-2a3b4c5d6e7f"
PARENT_ID = "11111111-2222-4333-8444-555555555555"
FOLDER_UUID = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"
out["vault_id"] = VAULT_ID
out["parent_id"] = PARENT_ID
out["metadata_aads"] = [
    {"name": name, "alg": alg, "object_uuid": ou, "parent": parent, "kind": kind, "generation": g, "schema": s,
     "aad": hx(metadata_aad(alg, VAULT_ID, ou, parent, kind, g, s))}
    for name, alg, ou, parent, kind, g, s in [
        ("v1 file", 1, "", PARENT_ID, "file", 1, 1),
        ("v1 generation and schema below one", 1, "", PARENT_ID, "file", 0, -4),
        ("v1 schema three", 1, "", "", "folder", 7, 3),
        ("v2 folder", 2, FOLDER_UUID, PARENT_ID, "folder", 2, 1),
    ]
]

envelopes = []
for name, alg, ou, parent, kind, gen, plain in [
    ("v1 file", 1, "", PARENT_ID, "file", 2,
     {"name": "report.pdf", "object_uuid": OBJECT_ID, "metadata_schema_version": 1}),
    ("v2 folder", 2, FOLDER_UUID, PARENT_ID, "folder", 1,
     {"name": "Projects", "object_uuid": FOLDER_UUID, "metadata_schema_version": 1}),
]:
    nonce = pattern(12, 9, len(name))
    text = json.dumps(plain, separators=(",", ":")).encode()
    sealed = AESGCM(metadata_key).encrypt(nonce, text, metadata_aad(alg, VAULT_ID, ou, parent, kind, gen, 1))
    envelopes.append({"name": name, "alg": alg, "object_uuid": ou, "parent": parent, "kind": kind, "generation": gen,
                      "plaintext": plain, "nonce_b64": b64(nonce), "ciphertext_b64": b64(sealed)})
out["metadata_envelopes"] = envelopes

with open(os.path.join(HERE, "..", "..", "client_side_crypto", "data", "ml_kem_768_vectors.json")) as f:
    kem = json.load(f)["cases"]


def kem_seal(case, secret, nonce, tampered=False):
    ct = bytes.fromhex(case["tampered_ciphertext" if tampered else "ciphertext"])
    ss = bytes.fromhex(case["rejection_shared_secret" if tampered else "shared_secret"])
    return ct + xchacha(ss, nonce, secret)


# Vault Intake metadata sealed to case-2's key (key source 2, empty parent in the AAD).
intake_metadata_key = pattern(32, 17, 2)
intake_plain = {"name": "scan.png", "metadata_schema_version": 1}
intake_nonce = pattern(12, 4, 4)
intake_sealed = AESGCM(intake_metadata_key).encrypt(
    intake_nonce, json.dumps(intake_plain, separators=(",", ":")).encode(),
    metadata_aad(1, VAULT_ID, "", "", "file", 1, 1))
out["intake_key"] = {"private_key": kem[2]["seed"], "public_key": kem[2]["encapsulation_key"]}
out["intake_metadata_envelope"] = {
    "plaintext": intake_plain, "nonce_b64": b64(intake_nonce), "ciphertext_b64": b64(intake_sealed),
    "wrapped_key_b64": b64(kem_seal(kem[2], intake_metadata_key, pattern(24, 2, 8), tampered=True))}

# Sender notes sealed to case-3's key.
out["note_key"] = {"private_key": kem[3]["seed"], "public_key": kem[3]["encapsulation_key"]}
notes = []
for i, (name, note) in enumerate([("trimmed note", "Please file under Q3."), ("trailing blank", "Hello ")]):
    note_key = pattern(32, 21, i)
    nonce = pattern(12, 6, i)
    plain = json.dumps({"schema_version": 1, "object_uuid": OBJECT_ID, "sender_note": note},
                       separators=(",", ":")).encode()
    aad = b"\x00".join(x.encode() for x in ["zorvan-vault-intake-sender-note-v1", VAULT_ID, OBJECT_ID, "file", "1",
                                             "1", "3", "1"])
    notes.append({"name": name, "note": note, "nonce_b64": b64(nonce),
                  "ciphertext_b64": b64(AESGCM(note_key).encrypt(nonce, plain, aad)),
                  "wrapped_key_b64": b64(kem_seal(kem[3] if i == 0 else kem[3], note_key, pattern(24, 3, i),
                                                  tampered=(i == 1)))})
out["sender_notes"] = notes

# Name lookup and search tokens.
SEPARATORS = re.compile(r"[\s._\-()\[\]{}\\/]+", re.ASCII)
SPACES = re.compile(r"\s+", re.ASCII)


def normalize(text):
    return SPACES.sub(" ", SEPARATORS.sub(" ", unicodedata.normalize("NFKC", text))).lower()


def add_term(terms, kind, value):
    value = value.strip()
    if value and (kind, value) not in terms:
        terms.append((kind, value))


def name_terms(name, extension):
    terms = []
    n = normalize(name)
    add_term(terms, "full", n)
    for word in [w for w in n.split(" ") if w]:
        add_term(terms, "tok", word)
        if len(word) > 2:
            for i in range(3, min(len(word), 12) + 1):
                add_term(terms, "prefix", word[:i])
    ext = extension.strip().lower()
    if not ext:
        dot = name.rfind(".")
        if 0 < dot < len(name) - 1:
            ext = name[dot + 1:].lower()
    add_term(terms, "ext", normalize(ext).replace(" ", ""))
    if not terms:
        add_term(terms, "raw", name[:64])
    return terms


def query_terms(query):
    terms = []
    q = query.strip()
    if not q:
        return terms
    words = [w for w in normalize(q).split(" ") if w]
    if not words:
        add_term(terms, "raw", q[:64])
        return terms
    complete = re.search(r"[\s._\-()\[\]{}\\/]+$", query, re.ASCII) is not None
    for w in words[:-1]:
        add_term(terms, "tok", w)
    last = words[-1]
    if complete or len(last) < 3:
        add_term(terms, "tok", last)
    else:
        add_term(terms, "prefix", last[:min(len(last), 12)])
    dot = q.rfind(".")
    if 0 < dot < len(q) - 1 and " " not in q:
        add_term(terms, "ext", normalize(q[dot + 1:]).replace(" ", ""))
    return terms


search_key = hkdf(DIR_KEY, b"zorvan-vault-search-key-v1")
name_key = hkdf(DIR_KEY, b"zorvan-vault-name-lookup-key-v1")


def token(key, parts):
    return b64(hmac_sha256(key, b"\x00".join(p.encode() for p in parts)))


assert name_terms("My_File (2).TXT", "") == [("full", "my file 2 txt"), ("tok", "my"), ("tok", "file"),
                                             ("prefix", "fil"), ("prefix", "file"), ("tok", "2"), ("tok", "txt"),
                                             ("prefix", "txt"), ("ext", "txt")]
SCOPE = "55555555-6666-4777-8888-999999999999"
out["search_scope"] = SCOPE
out["search_indexes"] = [
    {"name": name, "extension": ext, "terms": [[k, v] for k, v in name_terms(name, ext)],
     "tokens_b64": [token(search_key, ["zorvan-vault-search-token-v1", "1", "1", SCOPE, k, v])
                    for k, v in name_terms(name, ext)]}
    for name, ext in [("My_File (2).TXT", ""), ("Quarterly-Statements.pdf", "PDF"), ("...", ""),
                      ("\uff26\uff55\uff4c\uff4c Report", "")]
]
out["search_queries"] = [
    {"query": q, "terms": [[k, v] for k, v in query_terms(q)],
     "tokens_b64": [token(search_key, ["zorvan-vault-search-token-v1", "1", "1", SCOPE, k, v])
                    for k, v in query_terms(q)]}
    for q in ["report", "report ", "re", "notes.md", "my notes.md", "...", "  "]
]
out["name_tokens"] = [
    {"parent": parent, "kind": kind, "name": name,
     "token_b64": token(name_key, ["zorvan-vault-name-token-v1", VAULT_ID, parent, kind, normalize(name)])}
    for parent, kind, name in [(PARENT_ID, "file", "Report-Final"), (PARENT_ID, "file", "report final"),
                               (FOLDER_UUID, "file", "Report-Final"), (PARENT_ID, "folder", "Report-Final")]
]

# Share derivations.
SHARE_KEY = pattern(32, 29, 1)
SHARE_CONTEXT = pattern(32, 31, 7)
out["share"] = {
    "key": hx(SHARE_KEY), "context": hx(SHARE_CONTEXT),
    "guest_wrap_key": hx(hkdf(SHARE_KEY, b"zorvan-vault-share-guest-wrap-v2\x00" + SHARE_CONTEXT)),
    "management_locator_wrap_key": hx(hkdf(SHARE_KEY, b"zorvan-vault-share-management-locator-wrap-v2\x00"
                                           + SHARE_CONTEXT)),
    "management_secret_wrap_key": hx(hkdf(SHARE_KEY, b"zorvan-vault-share-management-secret-wrap-v2\x00"
                                          + SHARE_CONTEXT)),
    "locator": hx(hashlib.sha256(b"zorvan-vault-share-locator-v2\x00" + SHARE_CONTEXT).digest()),
}

# Unlock material: passphrase (Argon2id 1.3, ops 3, 256 MiB) and recovery (BLAKE2b-256) wraps of one UMK.
PASSPHRASE = "correct horse battery staple"
RECOVERY = "alpha bravo charlie delta"
SALT = pattern(16, 19, 6)
UMK = pattern(32, 23, 9)
TMK = pattern(32, 27, 4)
ROOT_KEY = DIR_KEY
TEAM_ROOT_KEY = pattern(32, 37, 2)
SCOPE_KEY = pattern(32, 41, 3)
pass_key = argon2.low_level.hash_secret_raw(PASSPHRASE.encode(), SALT, time_cost=3, memory_cost=262144,
                                            parallelism=1, hash_len=32, type=argon2.low_level.Type.ID)
recovery_key = hashlib.blake2b(b"zorvan-vault-recovery-wrap-key-v1" + RECOVERY.encode(), digest_size=32).digest()
common = {
    "umk_salt_b64": b64(SALT),
    "wrapped_umk_passphrase_b64": b64(xchacha(pass_key, pattern(24, 1, 1), UMK)),
    "wrapped_umk_recovery_b64": b64(xchacha(recovery_key, pattern(24, 1, 2), UMK)),
}
out["unlock"] = {
    "passphrase": PASSPHRASE, "recovery_phrase": RECOVERY, "umk": hx(UMK), "passphrase_key": hx(pass_key),
    "recovery_key": hx(recovery_key),
    "personal": dict(common, **{
        "scope": "private", "access_key_algorithm": 2,
        "wrapped_access_private_key_b64": b64(xchacha(UMK, pattern(24, 2, 1), bytes.fromhex(kem[1]["seed"]))),
        "access_public_key_b64": b64(bytes.fromhex(kem[1]["encapsulation_key"])),
        "wrapped_root_dir_key_b64": b64(xchacha(UMK, pattern(24, 2, 2), ROOT_KEY)),
        "root_dir_key": hx(ROOT_KEY),
        "scope_key_material": {"scope_key_wrap_mode": "scope_key_xchacha", "wrap_algorithm": 2,
                               "wrapped_scope_key_b64": b64(kem_seal(kem[1], SCOPE_KEY, pattern(24, 2, 3)))},
        "scope_key": hx(SCOPE_KEY),
    }),
    "team": dict(common, **{
        "scope": " Team ", "access_key_algorithm": 2, "tmk_wrap_algorithm": 2,
        "wrapped_access_private_key_b64": b64(xchacha(UMK, pattern(24, 3, 1), bytes.fromhex(kem[0]["seed"]))),
        "access_public_key_b64": b64(bytes.fromhex(kem[0]["encapsulation_key"])),
        "sealed_tmk_b64": b64(kem_seal(kem[0], TMK, pattern(24, 3, 2))),
        "wrapped_root_dir_key_b64": b64(xchacha(TMK, pattern(24, 3, 3), TEAM_ROOT_KEY)),
        "is_vault_intake": True, "vault_intake_key_algorithm": 2,
        "vault_intake_public_key_b64": b64(bytes.fromhex(kem[2]["encapsulation_key"])),
        "wrapped_vault_intake_private_key_b64": b64(xchacha(TMK, pattern(24, 3, 4), bytes.fromhex(kem[2]["seed"]))),
        "tmk": hx(TMK), "root_dir_key": hx(TEAM_ROOT_KEY),
    }),
}

# File keys: wrapped under the directory key, and sealed to the Vault Intake key.
out["file_key_wraps"] = {
    "directory_wrapped_b64": b64(xchacha(ROOT_KEY, pattern(24, 5, 5), FILE_KEY)),
    "intake_sealed_b64": b64(kem_seal(kem[2], FILE_KEY, pattern(24, 5, 6), tampered=True)),
}

# Upload key bundle: the stored key form and one wrapped entry.
BUNDLE_KEY = pattern(32, 43, 250)
out["upload_bundle"] = {
    "key": hx(BUNDLE_KEY),
    "stored": base64.urlsafe_b64encode(BUNDLE_KEY).decode().rstrip("="),
    "wrapped_file_key_b64": b64(xchacha(BUNDLE_KEY, pattern(24, 7, 7), FILE_KEY)),
}

json.dump(out, __import__("sys").stdout, indent=1, sort_keys=True)
print()
