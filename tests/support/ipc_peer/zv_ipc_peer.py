#!/usr/bin/python3
"""A second, independent implementation of the desktop IPC wire format.

Written from the protocol description only (standard library + PyNaCl), so that
the C++ code can be checked against something that is not itself: frames,
message records, the HMAC proof, the hello handshake, sealed frames and the
enrollment line exchange.

Roles:
  server   listen on an endpoint and answer like a scripted agent (with --crypto legacy: an
           agent of the older signed-only protocol, which exits after a shutdown request)
  client   connect to an endpoint, run the handshakes and send requests
  enroll   enroll at the capture endpoint of an endpoint and print the grant
  vectors  print fixed-input vectors as JSON (committed as test data:
           zv_ipc_peer.py vectors > tests/desktop_ipc/data/wire_vectors.json)

Sockets follow the system's path rule: $XDG_RUNTIME_DIR/zorvanta/<endpoint name>
(else <temp>/zorvanta-<uid>), or "h-" + 32 hex digits of SHA-256 of the name
when the path would not fit a Unix socket address.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import socket
import struct
import sys
import tempfile
import threading
import time
import uuid

import nacl.bindings as sodium

PROTOCOL = 1
AUTH_SCHEME = "hmac-sha256-v1"
AUTH_WINDOW_MS = 300000
MAX_PLAIN = 16 * 1024 * 1024
MAX_SEALED = MAX_PLAIN + 32
SUITE = "x25519-blake2b-xchacha20poly1305-ietf-v1"
LABEL = b"zorvanta-desktop-ipc-crypto-v1"
ENDPOINT_PREFIX = "cloud.zorvanta.desktop.agent."
ENROLL_DOMAIN = "ipc.peer.enrollment.windows.v1"
ENROLL_KEY_LABEL = b"Zorvanta Windows peer enrollment v1"


# ---------------------------------------------------------------- encodings

def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_lenient(text):
    alphabet = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
    kept = "".join(c for c in text if c in alphabet)
    kept = kept[: len(kept) - (len(kept) % 4 == 1)]  # a lone trailing sextet carries no byte
    return base64.urlsafe_b64decode(kept + "=" * (-len(kept) % 4))


def _normalise(value):
    # Integral doubles are written as integers by the other side's serialiser.
    if isinstance(value, float) and value.is_integer() and abs(value) < 2 ** 53:
        return int(value)
    if isinstance(value, dict):
        return {k: _normalise(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_normalise(v) for v in value]
    return value


def compact(obj):
    return json.dumps(_normalise(obj), separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode("utf-8")


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


# ---------------------------------------------------------------- endpoint names

def sanitize_component(text):
    trimmed = text.strip()
    if not trimmed:
        return "default"
    out = []
    for unit in _utf16_units(trimmed):
        c = chr(unit) if unit < 128 else None
        out.append(c if c is not None and (c.isalnum() or c in "-._") else "-")
    s = "".join(out)
    while "--" in s:
        s = s.replace("--", "-")
    s = s.strip("-")
    if not s:
        return "default"
    if len(s) > 80:
        return s[:63] + "-" + hashlib.sha256(trimmed.encode("utf-8")).hexdigest()[:16]
    return s


def _utf16_units(text):
    data = text.encode("utf-16-le")
    return [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]


def endpoint_name(scope):
    return ENDPOINT_PREFIX + sanitize_component(scope)


def socket_path(name):
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    folder = os.path.join(runtime, "zorvanta") if runtime else os.path.join(tempfile.gettempdir(), "zorvanta-%d" % os.getuid())
    os.makedirs(folder, mode=0o700, exist_ok=True)
    direct = os.path.join(folder, name)
    if len(os.fsencode(direct)) <= 107 and "/" not in name:
        return direct
    return os.path.join(folder, "h-" + hashlib.sha256(name.encode("utf-8")).hexdigest()[:32])


def capture_endpoint_name(main_endpoint):
    return "zv-peer-win-" + hashlib.sha256(main_endpoint.encode("utf-8")).hexdigest()


def enrollment_key(secret, main_endpoint):
    return hmac.new(secret, ENROLL_KEY_LABEL + b"\x00" + main_endpoint.encode("utf-8"), hashlib.sha256).digest()


# ---------------------------------------------------------------- proof

def _int32(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return 0
    if isinstance(value, float) and not value.is_integer():
        return 0
    value = int(value)
    return value if -2 ** 31 <= value < 2 ** 31 else 0


def _text(value):
    return value if isinstance(value, str) else ""


def _int64_lenient(value):
    if isinstance(value, bool):
        return 0
    if isinstance(value, (int, float)):
        return int(value)
    if isinstance(value, str):
        try:
            return int(value.strip()) if value.strip() == value else 0
        except ValueError:
            return 0
    return 0


def _obj_text(value):
    return compact(value) if isinstance(value, dict) else b"{}"


def canonical(kind, msg, ts, nonce):
    if kind == "request":
        lines = [b"request", str(_int32(msg.get("protocol"))).encode(), _text(msg.get("id")).encode(),
                 _text(msg.get("method")).encode(), str(ts).encode(), nonce.encode(), _obj_text(msg.get("params"))]
    elif kind == "response":
        ok = msg.get("ok") is True
        lines = [b"response", str(_int32(msg.get("protocol"))).encode(), _text(msg.get("id")).encode(),
                 b"1" if ok else b"0", str(ts).encode(), nonce.encode(),
                 _obj_text(msg.get("result") if ok else msg.get("error"))]
    else:
        lines = [b"event", str(_int32(msg.get("protocol"))).encode(), _text(msg.get("event")).encode(),
                 str(_int64_lenient(msg.get("sequence"))).encode(), str(ts).encode(), nonce.encode(),
                 _obj_text(msg.get("payload"))]
    return b"\n".join(lines)


def now_ms():
    return int(time.time() * 1000)


def sign(kind, msg, secret, ts=None, nonce=None):
    out = {k: v for k, v in msg.items() if k != "auth"}
    ts = now_ms() if ts is None else ts
    nonce = b64url(os.urandom(16)) if nonce is None else nonce
    sig = hmac.new(secret, canonical(kind, out, ts, nonce), hashlib.sha256).digest()
    out["auth"] = {"scheme": AUTH_SCHEME, "timestamp_ms": ts, "nonce": nonce, "signature": b64url(sig)}
    return out


class ReplayCache:
    def __init__(self, capacity):
        self.capacity = capacity
        self.entries = {}

    def admit(self, nonce, ts, now):
        self.entries = {n: e for n, e in self.entries.items() if e >= now}
        if nonce in self.entries:
            return ("ipc_auth_replay", "IPC authentication nonce was already used.")
        if len(self.entries) >= self.capacity:
            return ("ipc_auth_replay_cache_full", "IPC authentication replay cache is full.")
        self.entries[nonce] = ts + AUTH_WINDOW_MS
        return None


def verify(kind, msg, secret, cache):
    """Returns None when the message authenticates, else (code, message)."""
    auth = msg.get("auth")
    if not isinstance(auth, dict):
        return ("ipc_auth_required", "IPC authentication is required.")
    if auth.get("scheme") != AUTH_SCHEME:
        return ("ipc_auth_invalid", "Unsupported IPC authentication scheme.")
    ts = _int64_lenient(auth.get("timestamp_ms"))
    nonce = _text(auth.get("nonce")).strip()
    sig_text = _text(auth.get("signature")).strip()
    if ts <= 0 or not nonce or not sig_text:
        return ("ipc_auth_invalid", "IPC authentication fields are incomplete.")
    try:
        raw_nonce = b64url_lenient(nonce)
        sig = b64url_lenient(sig_text)
    except ValueError:
        return ("ipc_auth_invalid", "IPC authentication fields are invalid.")
    if len(nonce) != 22 or len(sig_text) != 43 or len(raw_nonce) != 16 or len(sig) != 32 \
            or b64url(raw_nonce) != nonce or b64url(sig) != sig_text:
        return ("ipc_auth_invalid", "IPC authentication fields are invalid.")
    now = now_ms()
    if abs(ts - now) > AUTH_WINDOW_MS:
        return ("ipc_auth_stale", "IPC authentication timestamp is stale.")
    body = {k: v for k, v in msg.items() if k != "auth"}
    expected = hmac.new(secret, canonical(kind, body, ts, nonce), hashlib.sha256).digest()
    if not hmac.compare_digest(expected, sig):
        return ("ipc_auth_failed", "IPC authentication failed.")
    return cache.admit(nonce, ts, now) if cache is not None else None


# ---------------------------------------------------------------- handshake and sealed frames

def lp(data):
    return struct.pack(">I", len(data)) + data


def transcript(purpose, endpoint, cpk, spk, cn, sn, cmac=b"", smac=b""):
    out = lp(LABEL) + lp(purpose.encode()) + struct.pack(">I", 1) + lp(SUITE.encode()) + lp(endpoint.encode("utf-8"))
    out += lp(cpk) + lp(spk) + lp(cn) + lp(sn)
    if purpose == "session_transcript":
        out += lp(cmac) + lp(smac)
    return out


def keyed(secret, data, size):
    return hashlib.blake2b(data, key=secret, digest_size=size).digest()


def derive(secret, session_transcript, c2s, s2c):
    def one(label, key, size):
        return keyed(secret, lp(LABEL) + lp(label.encode()) + lp(session_transcript) + lp(key), size)
    return {"c2s_key": one("client_to_server_key", c2s, 32), "s2c_key": one("server_to_client_key", s2c, 32),
            "c2s_prefix": one("client_to_server_nonce_prefix", c2s, 16),
            "s2c_prefix": one("server_to_client_nonce_prefix", s2c, 16)}


class Session:
    def __init__(self, keys, role):
        client = role == "client"
        self.send_key = keys["c2s_key"] if client else keys["s2c_key"]
        self.recv_key = keys["s2c_key"] if client else keys["c2s_key"]
        self.send_prefix = keys["c2s_prefix"] if client else keys["s2c_prefix"]
        self.recv_prefix = keys["s2c_prefix"] if client else keys["c2s_prefix"]
        self.send_dir = 1 if client else 2
        self.recv_dir = 2 if client else 1
        self.send_seq = 0
        self.recv_seq = 0

    def seal_bytes(self, plaintext, sequence=None):
        seq = self.send_seq if sequence is None else sequence
        header = b"ZVIC" + bytes([1, 1, self.send_dir, 0]) + struct.pack(">Q", seq)
        nonce = self.send_prefix + struct.pack(">Q", seq)
        sealed = header + sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, header, nonce, self.send_key)
        if sequence is None:
            self.send_seq += 1
        return sealed

    def seal(self, obj):
        return self.seal_bytes(compact(obj))

    def open(self, data):
        if len(data) < 32:
            raise ValueError("IPC encrypted frame is too small.")
        if data[:4] != b"ZVIC" or data[4] != 1 or data[5] != 1 or data[7] != 0:
            raise ValueError("IPC encrypted frame header is invalid.")
        if data[6] != self.recv_dir:
            raise ValueError("IPC encrypted frame direction is invalid.")
        seq = struct.unpack(">Q", data[8:16])[0]
        if seq != self.recv_seq:
            raise ValueError("IPC encrypted frame sequence is invalid.")
        nonce = self.recv_prefix + struct.pack(">Q", seq)
        plain = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(data[16:], data[:16], nonce, self.recv_key)
        obj = json.loads(plain.decode("utf-8"))
        if not isinstance(obj, dict):
            raise ValueError("IPC encrypted frame payload is not a JSON object.")
        self.recv_seq += 1
        return obj


def field(hello, key, size):
    value = hello.get(key)
    value = value.strip() if isinstance(value, str) else ""
    if not value:
        raise ValueError("IPC crypto handshake field is missing: " + key)
    raw = b64url_lenient(value)
    if len(raw) != size:
        raise ValueError("IPC crypto handshake field has invalid size: " + key)
    return raw


def check_hello(hello, expected_type, endpoint):
    if hello.get("type") != expected_type:
        raise ValueError("IPC crypto handshake type is invalid.")
    version = hello.get("version")
    if isinstance(version, bool) or not isinstance(version, (int, float)) or version != 1:
        raise ValueError("IPC crypto protocol version is unsupported.")
    if hello.get("suite") != SUITE:
        raise ValueError("IPC crypto suite is unsupported.")
    if hello.get("endpoint") != endpoint:
        raise ValueError("IPC crypto endpoint context mismatch.")


def server_accept(hello, endpoint, secret, spk=None, ssk=None, sn=None):
    check_hello(hello, "ipc_crypto.client_hello", endpoint)
    cpk = field(hello, "client_public_key", 32)
    cn = field(hello, "client_nonce", 24)
    cmac = field(hello, "mac", 32)
    if not hmac.compare_digest(keyed(secret, transcript("client_hello_mac", endpoint, cpk, b"", cn, b""), 32), cmac):
        raise ValueError("IPC crypto client handshake authentication failed.")
    if spk is None:
        spk, ssk = sodium.crypto_kx_keypair()
        sn = os.urandom(24)
    smac = keyed(secret, transcript("server_hello_mac", endpoint, cpk, spk, cn, sn), 32)
    c2s, s2c = sodium.crypto_kx_server_session_keys(spk, ssk, cpk)
    keys = derive(secret, transcript("session_transcript", endpoint, cpk, spk, cn, sn, cmac, smac), c2s, s2c)
    reply = {"type": "ipc_crypto.server_hello", "version": 1, "suite": SUITE, "endpoint": endpoint,
             "client_public_key": b64url(cpk), "server_public_key": b64url(spk), "client_nonce": b64url(cn),
             "server_nonce": b64url(sn), "mac": b64url(smac)}
    return Session(keys, "server"), reply


def client_hello(endpoint, secret):
    cpk, csk = sodium.crypto_kx_keypair()
    cn = os.urandom(24)
    cmac = keyed(secret, transcript("client_hello_mac", endpoint, cpk, b"", cn, b""), 32)
    hello = {"type": "ipc_crypto.client_hello", "version": 1, "suite": SUITE, "endpoint": endpoint,
             "client_public_key": b64url(cpk), "client_nonce": b64url(cn), "mac": b64url(cmac)}
    return (cpk, csk, cn, cmac), hello


def client_complete(state, reply, endpoint, secret):
    cpk, csk, cn, cmac = state
    check_hello(reply, "ipc_crypto.server_hello", endpoint)
    if field(reply, "client_public_key", 32) != cpk or field(reply, "client_nonce", 24) != cn:
        raise ValueError("IPC crypto server handshake did not match the client transcript.")
    spk = field(reply, "server_public_key", 32)
    sn = field(reply, "server_nonce", 24)
    smac = field(reply, "mac", 32)
    if not hmac.compare_digest(keyed(secret, transcript("server_hello_mac", endpoint, cpk, spk, cn, sn), 32), smac):
        raise ValueError("IPC crypto server handshake authentication failed.")
    s2c, c2s = sodium.crypto_kx_client_session_keys(cpk, csk, spk)
    keys = derive(secret, transcript("session_transcript", endpoint, cpk, spk, cn, sn, cmac, smac), c2s, s2c)
    return Session(keys, "client")


# ---------------------------------------------------------------- stream helpers

class Stream:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.lock = threading.Lock()

    def read_frame(self, limit):
        while True:
            if len(self.buffer) >= 4:
                n = struct.unpack(">I", self.buffer[:4])[0]
                if n > limit:
                    raise ValueError("IPC frame payload is too large")
                if len(self.buffer) >= 4 + n:
                    payload, self.buffer = self.buffer[4:4 + n], self.buffer[4 + n:]
                    return payload
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk

    def send(self, data):
        with self.lock:
            self.sock.sendall(data)


# ---------------------------------------------------------------- server role

class Connection:
    def __init__(self, sock, args, state):
        self.stream = Stream(sock)
        self.args = args
        self.state = state
        self.secret = args.secret_bytes
        self.session = None
        self.sequence = 0

    def log(self, **record):
        with self.state["log_lock"]:
            print(json.dumps(record, sort_keys=True), flush=True)

    def send_obj(self, obj):
        if self.session is not None:
            self.stream.send(frame(self.session.seal(obj)))
        else:
            self.stream.send(frame(compact(obj)))

    def signed_response(self, msg, **kw):
        return sign("response", msg, self.secret, **kw) if self.secret else msg

    def signed_event(self, msg, **kw):
        return sign("event", msg, self.secret, **kw) if self.secret else msg

    def event(self, name, payload, **kw):
        self.sequence += 1
        return self.signed_event({"protocol": 1, "event": name, "sequence": self.sequence, "payload": payload}, **kw)

    def run(self):
        try:
            self._run()
        except (OSError, ValueError) as error:
            self.log(role="server", closed=str(error))
        finally:
            try:
                self.stream.sock.close()
            except OSError:
                pass

    def _run(self):
        if self.secret:
            payload = self.stream.read_frame(MAX_PLAIN)
            if payload is None:
                return
            hello = json.loads(payload.decode("utf-8"))
            mode = self.args.crypto
            if mode == "legacy" and "method" in hello:
                self.legacy_request(hello)
                return
            self.log(role="server", received=hello.get("type"))
            if mode == "silent":
                time.sleep(30)
                return
            if mode == "legacy":
                self.stream.send(frame(compact(self.signed_response(
                    {"protocol": 1, "id": "legacy", "ok": False,
                     "error": {"code": "invalid_request", "message": "legacy", "retryable": False}}))))
                time.sleep(1)
                return
            if mode == "garbage":
                self.stream.send(frame(compact({"type": "something_else"})))
                time.sleep(1)
                return
            self.session, reply = server_accept(hello, self.args.endpoint, self.secret)
            self.stream.send(frame(compact(reply)))
        cache = self.state["cache"]
        while True:
            payload = self.stream.read_frame(MAX_SEALED if self.session else MAX_PLAIN)
            if payload is None:
                return
            msg = self.session.open(payload) if self.session else json.loads(payload.decode("utf-8"))
            if self.secret:
                with self.state["log_lock"]:
                    failure = verify("request", msg, self.secret, cache)
                if failure:
                    self.log(role="server", method=msg.get("method"), auth_error=failure[0])
                    self.send_obj(self.signed_response({"protocol": 1, "id": msg.get("id"), "ok": False,
                                                        "error": {"code": failure[0], "message": failure[1],
                                                                  "retryable": False}}))
                    continue
            self.log(role="server", method=msg.get("method"), id=msg.get("id"), params=msg.get("params"),
                     signed="auth" in msg)
            if self.handle(msg) == "close":
                return

    def legacy_request(self, msg):
        """An agent of the older protocol: signed, unsealed frames and no handshake. It knows one
        request, the shutdown that clears the endpoint for a newer agent, and leaves after it."""
        failure = verify("request", msg, self.secret, self.state["cache"])
        self.log(role="server", legacy_method=msg.get("method"), id=msg.get("id"),
                 auth_error=failure and failure[0])
        if failure or msg.get("method") != "agent.shutdownForUpdate" or msg.get("id") != "legacy-shutdown-for-update":
            return
        answer = self.args.legacy_shutdown
        if answer == "event_first":
            self.send_obj(self.event("agent.snapshotChanged", {}))
            self.send_obj(self.signed_response({"protocol": 1, "id": "another-request", "ok": False,
                                                "error": {"code": "busy", "message": "Not this request.",
                                                          "retryable": False}}))
        if answer != "close":
            self.send_obj(self.signed_response({"protocol": 1, "id": msg.get("id"), "ok": True, "result": {}}))
        self.stream.sock.close()
        try:
            os.unlink(socket_path(self.args.endpoint))
        except FileNotFoundError:
            pass
        self.log(role="server", exiting="legacy_shutdown")
        os._exit(0)

    def handle(self, msg):
        rid = msg.get("id")
        method = msg.get("method")
        params = msg.get("params") or {}

        def ok(result):
            return self.signed_response({"protocol": 1, "id": rid, "ok": True, "result": result})

        if method == "agent.hello":
            mode = self.args.hello
            if mode == "silent":
                return None
            if mode == "event_first":
                self.send_obj(self.event("agent.snapshotChanged", {}))
            if mode == "accepted":
                self.send_obj(self.signed_response({"protocol": 1, "id": rid, "ok": True,
                                                    "result": {"accepted": True}, "accepted": True}))
            elif mode == "error":
                self.send_obj(self.signed_response({"protocol": 1, "id": rid, "ok": False,
                                                    "error": {"code": "denied", "message": "Agent refused.",
                                                              "retryable": False}}))
            else:
                self.send_obj(ok({"agent": "zv-ipc-peer", "pid": os.getpid()}))
            return None
        if method == "test.echo":
            self.send_obj(ok(params))
        elif method == "test.error":
            self.send_obj(self.signed_response({"protocol": 1, "id": rid, "ok": False, "error": params}))
        elif method == "test.accept":
            self.send_obj(self.signed_response({"protocol": 1, "id": rid, "ok": True,
                                                "result": {"accepted": True}, "accepted": True}))
            time.sleep(params.get("delay_ms", 0) / 1000.0)
            final = {"protocol": 1, "id": rid, "ok": True, "result": params}
            self.send_obj(self.event("agent.requestCompleted", {"response": final}))
        elif method == "test.events":
            events = [self.event(e["event"], e.get("payload", {})) for e in params.get("events", [])]
            data = b"".join(frame(self.session.seal(e) if self.session else compact(e)) for e in events)
            response = ok({"events": len(events)})
            answer = frame(self.session.seal(response) if self.session else compact(response))
            self.stream.send(answer + data if params.get("order") == "after" else data + answer)
        elif method == "test.stale":
            self.send_obj(self.signed_response({"protocol": 1, "id": rid, "ok": True, "result": {}},
                                               ts=now_ms() + int(params.get("offset_ms", -AUTH_WINDOW_MS - 1000))))
        elif method == "test.replay":
            # The same signed answer twice, sealed as two frames of one write.
            signed = ok({"first": True})
            self.stream.send(frame(self.session.seal(signed)) + frame(self.session.seal(signed)))
        elif method == "test.unsigned":
            self.send_obj({"protocol": 1, "id": rid, "ok": True, "result": {}})
        elif method == "test.wrong_secret":
            self.send_obj(sign("response", {"protocol": 1, "id": rid, "ok": True, "result": {}}, os.urandom(32)))
        elif method == "test.oversize":
            self.stream.send(struct.pack(">I", MAX_SEALED + 1))
        elif method == "test.tampered":
            sealed = bytearray(self.session.seal(ok({})))
            sealed[-1] ^= 0x01
            self.stream.send(frame(bytes(sealed)))
        elif method == "test.close":
            self.send_obj(ok({"closing": True}))
            self.stream.sock.shutdown(socket.SHUT_RDWR)
            return "close"
        elif method == "test.silent":
            pass
        else:
            self.send_obj(self.signed_response({"protocol": 1, "id": rid, "ok": False,
                                                "error": {"code": "method_not_found",
                                                          "message": "Unknown agent method", "retryable": False}}))
        return None


def serve(args):
    path = socket_path(args.endpoint)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    state = {"cache": ReplayCache(8192), "log_lock": threading.Lock()}
    print(json.dumps({"role": "server", "ready": path}), flush=True)
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=Connection(sock, args, state).run, daemon=True).start()


# ---------------------------------------------------------------- client role

def run_client(args):
    secret = args.secret_bytes
    target = args.endpoint
    if args.enroll:
        # Connect to the granted ingress endpoint; the handshake still binds the main endpoint.
        outcome = enroll(args)
        print(json.dumps(outcome, sort_keys=True), flush=True)
        if outcome["status"] == "granted" and not outcome["auth_error"]:
            target = outcome["response"]["result"]["endpoint"]
        elif outcome["status"] != "not_offered":
            return
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(socket_path(target))
    stream = Stream(sock)
    session = None
    cache = ReplayCache(8192)
    if secret:
        state, hello = client_hello(args.endpoint, secret)
        stream.send(frame(compact(hello)))
        session = client_complete(state, json.loads(stream.read_frame(MAX_PLAIN).decode("utf-8")), args.endpoint,
                                  secret)

    def call(method, params):
        rid = str(uuid.uuid4())
        request = {"protocol": 1, "id": rid, "method": method, "params": params}
        if secret:
            request = sign("request", request, secret)
        stream.send(frame(session.seal(request) if session else compact(request)))
        while True:
            payload = stream.read_frame(MAX_SEALED if session else MAX_PLAIN)
            if payload is None:
                return {"closed": True}
            msg = session.open(payload) if session else json.loads(payload.decode("utf-8"))
            kind = "event" if isinstance(msg.get("event"), str) else "response"
            failure = verify(kind, msg, secret, cache) if secret else None
            print(json.dumps({"role": "client", "received": msg, "auth_error": failure and failure[0]},
                             sort_keys=True), flush=True)
            if kind == "response" and msg.get("id") == rid and not msg.get("accepted"):
                return msg
            if kind == "event" and msg.get("event") == "agent.requestCompleted" \
                    and (msg.get("payload") or {}).get("response", {}).get("id") == rid:
                return msg["payload"]["response"]

    if secret:
        call("agent.hello", {})
    for call_text in args.call:
        method, _, params = call_text.partition("=")
        call(method, json.loads(params) if params else {})
    sock.close()


# ---------------------------------------------------------------- enrollment client role

def run_enroll(args):
    """Enrolls at the capture endpoint of --endpoint; prints the outcome as one JSON line."""
    outcome = enroll(args)
    if outcome is not None:
        print(json.dumps(outcome, sort_keys=True), flush=True)
    if args.handoff:
        os._exit(0)


def enroll(args):
    """One enrollment attempt; the outcome record (None in the waiting parent of a hand-off)."""
    if args.handoff:
        # The connecting process must end while this one keeps stdout open:
        # a child connects, leaves the socket to a grandchild and exits.
        done_read, done_write = os.pipe()
        child = os.fork()
        if child != 0:
            os.close(done_write)
            os.waitpid(child, 0)
            os.read(done_read, 1)
            return None
        os.close(done_read)
    key = enrollment_key(args.secret_bytes, args.endpoint)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(socket_path(capture_endpoint_name(args.endpoint)))
    except (FileNotFoundError, ConnectionRefusedError):
        return {"role": "enroll", "status": "not_offered"}
    if args.drop_uid:
        os.setresgid(65534, 65534, 65534)
        os.setresuid(65534, 65534, 65534)
    if args.handoff:
        if os.fork() != 0:
            os._exit(0)
        time.sleep(0.3)
    rid = str(uuid.uuid4())
    request = sign("request", {"protocol": 1, "id": rid, "method": ENROLL_DOMAIN,
                               "params": {"endpoint": args.endpoint,
                                          "deadline_utc_ms": now_ms() + args.deadline_ms}}, key)
    sock.sendall(compact(request) + b"\n")
    data = b""
    while True:
        chunk = sock.recv(4097)
        if not chunk:
            break
        data += chunk
    outcome = {"role": "enroll", "status": "refused", "request_id": rid}
    if data:
        response = json.loads(data.decode("utf-8"))
        outcome = {"role": "enroll", "status": "granted", "request_id": rid, "response": response,
                   "auth_error": (verify("response", response, key, ReplayCache(4)) or [None])[0]}
    return outcome


# ---------------------------------------------------------------- vectors

def vectors():
    secret = bytes(range(32))
    endpoint = "cloud.zorvanta.desktop.agent.Alice-Smith"
    ts = 1767225600123
    nonce = b64url(bytes(range(100, 116)))
    out = {"secret": b64url(secret), "endpoint": endpoint, "timestamp_ms": ts, "nonce": nonce}
    request = {"protocol": 1, "id": "r-1", "method": "vault.unlock",
               "params": {"z": 1, "a": "\u00e9t\u00e9", "nested": {"b": [1, 2.5, True, None], "a": ""}}}
    response = {"protocol": 1, "id": "r-1", "ok": True, "result": {"accepted": True}, "accepted": True}
    failed = {"protocol": 1, "id": "r-2", "ok": False,
              "error": {"code": "method_not_found", "message": "Unknown agent method", "retryable": False}}
    event = {"protocol": 1, "event": "agent.snapshotChanged", "sequence": 42, "payload": {"state": {"ready": True}}}
    out["proofs"] = []
    for kind, msg in (("request", request), ("response", response), ("response", failed), ("event", event)):
        text = canonical(kind, msg, ts, nonce)
        out["proofs"].append({"kind": kind, "message": msg, "canonical": text.decode("utf-8"),
                              "signature": b64url(hmac.new(secret, text, hashlib.sha256).digest()),
                              "signed_compact": compact(sign(kind, msg, secret, ts=ts, nonce=nonce)).decode("utf-8")})
    csk = bytes(range(1, 33))
    ssk = bytes(range(33, 65))
    cpk = sodium.crypto_scalarmult_base(csk)
    spk = sodium.crypto_scalarmult_base(ssk)
    cn = bytes(range(200, 224))
    sn = bytes(range(224, 248))
    cmac = keyed(secret, transcript("client_hello_mac", endpoint, cpk, b"", cn, b""), 32)
    smac = keyed(secret, transcript("server_hello_mac", endpoint, cpk, spk, cn, sn), 32)
    session_t = transcript("session_transcript", endpoint, cpk, spk, cn, sn, cmac, smac)
    s2c, c2s = sodium.crypto_kx_client_session_keys(cpk, csk, spk)
    keys = derive(secret, session_t, c2s, s2c)
    client = Session(keys, "client")
    server = Session(keys, "server")
    hello = {"type": "ipc_crypto.client_hello", "version": 1, "suite": SUITE, "endpoint": endpoint,
             "client_public_key": b64url(cpk), "client_nonce": b64url(cn), "mac": b64url(cmac)}
    server_state = server_accept(hello, endpoint, secret, spk, ssk, sn)
    out["crypto"] = {
        "client_secret_key": b64url(csk), "server_secret_key": b64url(ssk),
        "client_public_key": b64url(cpk), "server_public_key": b64url(spk),
        "client_nonce": b64url(cn), "server_nonce": b64url(sn),
        "client_hello_transcript": transcript("client_hello_mac", endpoint, cpk, b"", cn, b"").hex(),
        "client_hello_mac": b64url(cmac), "server_hello_mac": b64url(smac),
        "session_transcript": session_t.hex(),
        "exchange_client_to_server": b64url(c2s), "exchange_server_to_client": b64url(s2c),
        "client_to_server_key": b64url(keys["c2s_key"]), "server_to_client_key": b64url(keys["s2c_key"]),
        "client_to_server_nonce_prefix": b64url(keys["c2s_prefix"]),
        "server_to_client_nonce_prefix": b64url(keys["s2c_prefix"]),
        "client_hello": hello, "server_hello": server_state[1],
        "client_frames": [client.seal({}).hex(), client.seal(request).hex()],
        "server_frames": [server.seal(event).hex()],
    }
    out["enrollment"] = {"key": b64url(enrollment_key(secret, endpoint)),
                         "capture_endpoint": capture_endpoint_name(endpoint)}
    out["endpoints"] = [{"scope": s, "component": sanitize_component(s), "name": endpoint_name(s)}
                        for s in ["", "   ", " Alice Smith ", "profile/1", "--a--b--", "a - b", "\u00c4",
                                  "X.y_Z-1", "config-0123456789abcdef", "a" * 80, "a" * 81,
                                  "b" * 70 + "\u00e9" + "c" * 20, "b" * 70 + "!" + "c" * 20, "\U0001F600x"]]
    out["frames"] = [{"payload_hex": frame(compact(m)).hex(), "object": m} for m in (request, event, {})]
    print(json.dumps(out, indent=1, sort_keys=True, ensure_ascii=False))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("role", choices=["server", "client", "enroll", "vectors"])
    parser.add_argument("--endpoint", default="")
    parser.add_argument("--secret", default="", help="shared secret, base64url (none: plain, unsigned frames)")
    parser.add_argument("--crypto", default="normal", choices=["normal", "legacy", "garbage", "silent"])
    parser.add_argument("--hello", default="ok", choices=["ok", "accepted", "error", "silent", "event_first"])
    parser.add_argument("--legacy-shutdown", default="answer", choices=["answer", "close", "event_first"],
                        help="server, legacy: how the shutdown request is met before the peer exits")
    parser.add_argument("--call", action="append", default=[], help="client: method=json-params, repeatable")
    parser.add_argument("--deadline-ms", type=int, default=2000, help="enroll: deadline_utc_ms minus now")
    parser.add_argument("--drop-uid", action="store_true", help="enroll: become another user after connecting")
    parser.add_argument("--handoff", action="store_true", help="enroll: leave the socket to a child and exit")
    parser.add_argument("--enroll", action="store_true", help="client: enroll first and use the granted endpoint")
    args = parser.parse_args()
    args.secret_bytes = b64url_lenient(args.secret) if args.secret else b""
    if args.role == "vectors":
        vectors()
    elif args.role == "server":
        serve(args)
    elif args.role == "enroll":
        run_enroll(args)
    else:
        run_client(args)


if __name__ == "__main__":
    main()
