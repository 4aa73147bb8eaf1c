#!/usr/bin/env python3
"""Writes the seed corpus of every reader fuzz target into corpus/<target>/.

Seeds come from the project's wire vectors and fixtures (IPC frames and hellos, relay descriptors,
Vault manifests) and from small records in the shapes the service and the state database hold.
Run from this folder; the output is committed.
"""
import base64
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(os.path.dirname(HERE))


def load(path):
    with open(os.path.join(TESTS, path), encoding="utf-8") as f:
        return json.load(f)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def dumps(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True).encode()


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for old in os.listdir(folder):
        os.remove(os.path.join(folder, old))
    for index, seed in enumerate(seeds):
        with open(os.path.join(folder, f"seed-{index:03d}"), "wb") as f:
            f.write(seed)


def frame_header(final, sequence, length):
    return b"ZV" + bytes([2, final]) + struct.pack(">II", sequence, length)


wire = load("desktop_ipc/data/wire_vectors.json")
ipc = [bytes.fromhex(frame["payload_hex"]) for frame in wire["frames"]]
ipc += [dumps(frame["object"]) for frame in wire["frames"]]
ipc += [dumps(wire["crypto"]["client_hello"]), dumps(wire["crypto"]["server_hello"])]
ipc += [dumps({"event": "agent.snapshot", "sequence": 7, "payload": {"a": 1}, "protocol": 1}),
        dumps({"id": "r-2", "ok": False, "error": {"code": "busy", "message": "Busy", "retryable": True}})]
write("ipc_records", ipc)

body = bytes(range(40))
frames = [
    b"\x01\x05\x00" + frame_header(1, 0, 12) + body[:28],
    b"\x00\x0b\x01" + frame_header(0, 0, 4) + body[:20] + frame_header(1, 1, 4) + body[:20],
    b"\x01\x01\x80" + frame_header(1, 0, 0) + body[:16],
    b"\x00\x20\x02" + body[:5] + frame_header(1, 0, 3) + body[:19],
]
write("relay_frames", frames)

relay = load("desktop_client/data/relay_vectors.json")
pointer = b64url(b"wss://relay.example/ch?token=abc")
messages = [
    b'{"type":"upload_ready","transfer_id":"3f2c1d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f5","credit":4}',
    b'{"type":"ack","offset":1048576}',
    b'{"type":"file_meta","name":"a.txt","size":"12","transfer_id":"t-1"}',
    b"connect_to=wss://relay-2.example/ws",
    b"retry_after_ms=3000",
    f"https://base.example/dl#dp={pointer}".encode(),
    f"#dp={pointer}&enc=v2&k={b64url(bytes(32))}&rp=fixed1&a=att-1".encode(),
    f"https://relay.example/dl#single=v1&j={b64url(bytes(16))}&k={b64url(bytes(32))}".encode(),
    b'{"client_side_encryption_enabled":true,"resumable_transfers_enabled":false}',
]
messages += [d["encrypted"].encode() for d in relay["descriptors"]]
write("relay_messages", messages)

vault_crypto = load("desktop_client/data/vault_crypto_vectors.json")
entry = {"id": "3f1c2a4e-8b7d-4c21-9a55-0e6f1d2c3b4a", "object_kind": "file", "object_version": 1,
         "parent_object_id": "", "plain_byte_size": "12", "encrypted_metadata": {
             "alg": 1, "generation": 1, "nonce_b64": base64.b64encode(bytes(12)).decode(),
             "ciphertext_b64": base64.b64encode(bytes(40)).decode()}}
replies = [
    dumps(entry),
    dumps({"items": [entry, {"id": "x", "object_kind": "folder"}]}),
    dumps([{"vault_id": "v-1", "name": "Personal", "authorization_generation": 3, "storage": {"used": "1 KB"}}]),
    dumps({"vault_id": "v-1", "settings": {"trash_retention_days": 30}, "storage": {"quota_bytes": 1073741824}}),
    dumps({"objects": [], "tombstones": [], "vault_id": "vault-1", "cursor": "17", "complete": True}),
    dumps({"account_master_key": {"wrapped_b64": vault_crypto["file_key_wraps"]["directory_wrapped_b64"]}}),
]
write("vault_replies", replies)

manifest = vault_crypto["manifests"][0]
blocks = [{"block_index": i, "part_name": f"part-{i}", "url": f"https://store.example/b/{i}",
           "ciphertext_byte_size": b["ciphertext_size"] if isinstance(b, dict) and "ciphertext_size" in b else 1040,
           "tag_b64": base64.b64encode(bytes(16)).decode()}
          for i, b in enumerate(manifest["blocks"])]
preparation = {"vault_id": "v-1", "object_id": "3f1c2a4e-8b7d-4c21-9a55-0e6f1d2c3b4a", "object_kind": "file",
               "object_version": 1, "plain_byte_size": manifest["plaintext_size"], "block_size_bytes": 1048576,
               "block_count": len(blocks), "blocks": blocks, "has_more_blocks": False,
               "encrypted_file_format": {"format": "zv-vault-file", "version": 1,
                                         "manifest_tag_b64": manifest["tag_b64"]}}
stored_blocks = [bytes.fromhex(b["stored"]) for b in vault_crypto["blocks"]]
write("vault_download", [dumps(preparation), dumps({**preparation, "blocks": blocks[:1], "has_more_blocks": True})]
      + [b"B" + struct.pack(">Q", len(block)) + block for block in stored_blocks])

queue_record = {"queue_id": "q-1", "product": "relay", "direction": "send", "state": "running",
                "workspace_id": "private", "transfer_id": "3f2c1d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f5", "resume_id": "r-1",
                "display_name": "a.txt", "batch_id": "", "user_paused": False, "retry_count": 1,
                "next_attempt_at": "0", "safe_error_message": "", "created_at": "1790000000",
                "updated_at": "1790000001", "completed_at": "0", "activity_cleared": False,
                "transport_mode": "live", "cloud_aggregate": False, "history_only": False}
stored = [
    dumps(queue_record),
    dumps([queue_record, {**queue_record, "queue_id": "q-2", "product": "vault", "state": "paused"}]),
    dumps({"transfer_id": "3f2c1d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f5", "queue_id": "q-1", "direction": "send",
           "state": "transferring", "transport_mode": "live", "bytes_sent": "12", "bytes_total": "24",
           "uploaded_bytes": "12", "retry_count": 0, "resume_eligible": True, "client_encrypted": True,
           "local_path": "/tmp/a.txt", "share_url": "https://relay.example/dl#dp=x", "workspace_id": "private"}),
    dumps({"schema_version": 1, "bundle_id": "3f2c1d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f5", "direction": "send",
           "workspace_id": "private", "total_size": "24", "max_concurrent_relay_streams": 4,
           "upload_init_accepted": True, "transfer_url": "https://relay.example/t",
           "children": [{"child_id": "c-1", "ordinal": 0, "size": "12", "state": "pending",
                         "bytes_transferred": "0", "attempt_id": "a-1", "profile_tag": "p", "checkpoint_tag": "c",
                         "encrypted_next_frame_index": 0, "encrypted_staked_chunk_index": 0}]}),
    dumps({"condition_id": "k-1", "vault_id": "v-1", "workspace_id": "private", "sync_root_id": "r-1",
           "category": "conflict", "severity": "warning", "reason": "changed_both", "message": "Changed on both sides.",
           "relative_path": "a/b.txt", "local_relative_path": "a/b.txt", "local_path": "/home/u/a/b.txt",
           "display_name": "b.txt", "object_fingerprint": "f", "queue_id": "q-1", "transfer_id": "",
           "created_at": "1790000000", "updated_at": "1790000000", "resolved_at": "0"}),
    b"v1:2049:1234:5678:1790000000:0",
    b"bundle:3f2c1d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f5:t-1",
]
write("stored_records", stored)

config = [
    dumps({"bootstrap_api_base_url": "https://api.example", "bootstrap_app_base_url": "https://app.example",
           "allow_local_http": False, "log_debug": "on", "log_dir": "/tmp/logs", "network_timeout_ms": 30000,
           "secure_store_timeout_ms": 3500, "websocket_timeout_ms": 20000}),
    dumps({"transfer_queue": {"max_concurrent": 3}, "verticals": [
        {"code": "eu", "display_name": "Europe", "api_base_url": "https://eu.api.example",
         "app_base_url": "https://eu.example", "relay_ws_url": "wss://relay.eu.example",
         "relay_http_route": "https://relay.eu.example"}]}),
    b"{\"api_base_url\": 5}",
    b"",
]
write("desktop_config", config)

release = {"update_available": True, "mandatory": False, "latest_version": "2.4.0", "latest_version_code": 410,
           "current_version_code": 404, "component_code": "desktop-macos", "distribution_channel": "beta",
           "assets": [{"asset_id": "asset-1", "asset_role": "primary", "filename": "z.pkg", "byte_size": 10,
                       "sha256": "ab" * 32}]}
ticket = {"asset_id": "asset-1", "download_url": "https://cdn.example/z.pkg", "sha256": "cd" * 32,
          "byte_size": 10, "filename": "z.pkg", "expires_in_seconds": 300}
write("release_replies", [b"\x00" + dumps(release), b"\x01" + dumps({**release, **ticket}),
                          b"\x04" + dumps({"error": "bad_request", "message": "Bad request"}), b"\x09"])


bundle_locator = "AAECAwQFBgcICQoLDA0ODxAREhMU"
bundle_seeds = [
    f"https://relay.example/dl#bundle=v2&j={bundle_locator}&k={b64url(bytes(range(32)))}".encode(),
    f"https://relay.example/app/dl#bundle=v1&j={bundle_locator}&k={b64url(bytes(32))}".encode(),
    dumps({"version": 1, "files": [{"child_id": "3f2c1d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f5", "size": "3",
                                     "file_name": "a.txt"}]}),
    dumps({"version": 2, "directories": [{"directory_id": "8f0c6a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d", "parent_id": "",
                                          "name": "Docs"}],
           "files": [{"child_id": "1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0", "size": "0", "file_name": "b",
                      "parent_id": "8f0c6a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d"}]}),
    bytes(24) + bytes(range(40)),
]
write("relay_bundles", bundle_seeds)

cloud = load("native_relay/data/cloud_protocol_vectors.json")
secret = {"version": 5, "transfer_id": cloud["transfer_id"], "file_id": cloud["file_id"],
          "owner_identity": "owner-1", "job_key": base64.b64encode(bytes(range(32))).decode(),
          "public_checkpoint_binding": "c" * 64, "link": "https://app.example/receive#v1",
          "receiving_session_bearer": "bearer"}
write("cloud_records", [
    dumps(cloud["descriptor"]["object"]),
    dumps(cloud["final_manifest"]["object"]),
    bytes.fromhex(cloud["descriptor"]["envelope"]) if all(c in "0123456789abcdef" for c in cloud["descriptor"]["envelope"])
    else cloud["descriptor"]["envelope"].encode(),
    f"https://app.example/receive#cloud=v1&j={cloud['locator']}&k={b64url(bytes.fromhex(cloud['transfer_key']))}".encode(),
    dumps(secret),
    dumps({"journal_version": 1, "primary": secret, "previous": secret}),
    cloud["staging"]["record"].encode() if isinstance(cloud["staging"]["record"], str) else dumps(cloud["staging"]["record"]),
])

# Dictionaries: the string literals of each target's readers, so mutations can hit the keys they look for.
import re
SRC = os.path.join(os.path.dirname(TESTS), "src", "lib")
READERS = {
    "ipc_records": ["desktop_ipc/desktop_ipc_types.cpp", "desktop_ipc/desktop_ipc_auth.cpp",
                    "desktop_ipc/desktop_ipc_crypto.cpp"],
    "relay_frames": [],
    "relay_messages": ["desktop_client/relay/relay_protocol.cpp", "desktop_client/relay/relay_single_link.cpp",
                       "desktop_client/relay/relay_account_settings.cpp", "native_relay/relay_transport_helpers.cpp"],
    "vault_replies": ["desktop_client/vault/vault_reply_readers.cpp", "desktop_client/vault/vault_types.cpp",
                      "desktop_client/vault/vault_sync_snapshot.cpp", "desktop_client/vault/vault_write_bodies.cpp"],
    "vault_download": ["desktop_client/vault/vault_write_bodies.cpp", "desktop_client/vault/vault_download_auth.cpp",
                       "desktop_client/vault/vault_file_format.cpp"],
    "stored_records": ["desktop_client/state/desktop_transfer_queue_record.cpp",
                       "desktop_client/relay/relay_transfer_snapshot.cpp", "desktop_client/relay/relay_bundle.cpp",
                       "desktop_client/state/desktop_vault_sync_condition.cpp",
                       "desktop_client/files/desktop_upload_source.cpp",
                       "desktop_client/desktop_vault_upload_key_bundle.cpp"],
    "desktop_config": ["desktop_client/config/desktop_config.cpp"],
    "release_replies": ["desktop_client/updates/desktop_update_client.cpp"],
    "relay_bundles": ["desktop_client/relay/relay_bundle_link.cpp", "desktop_client/relay/relay_bundle_manifest.cpp",
                      "desktop_client/relay/relay_bundle_local_state_seal.cpp"],
    "cloud_records": ["native_relay/cloud_transfer_protocol.cpp", "native_relay/cloud_checkpoint.cpp",
                      "native_relay/cloud_upload_staging.cpp"],
}
LITERAL = re.compile(r'(?:QStringLiteral|QLatin1String|QByteArrayLiteral)\("([^"\\]{1,64})"\)')
KEY = re.compile(r'"([a-z][a-z0-9_.]{1,48})"')
for target, files in READERS.items():
    words = set()
    for name in files:
        path = os.path.join(SRC, name)
        if os.path.exists(path):
            text = open(path, encoding="utf-8").read()
            words.update(LITERAL.findall(text))
            words.update(KEY.findall(text))
    with open(os.path.join(HERE, "corpus", target + ".dict"), "w", encoding="utf-8") as out:
        for word in sorted(words):
            out.write('"' + word.replace('"', '\\"') + '"\n')
