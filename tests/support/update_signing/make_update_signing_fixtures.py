#!/usr/bin/env python3
"""Makes the update-signing test keys and the signature fixtures, independently of libsodium.

Ed25519ph is written out here from RFC 8032 (section 5.1, pure Python big integers and hashlib) and
checked against the RFC's Ed25519ph test vector before anything is written. Its plain Ed25519 core is
also checked against python3-cryptography when that is installed.

Writes, beside this script:
  test_public_key.hex     the key the test builds pin
  test_secret_seed.hex    its 32-byte seed (test-only; lets tests sign packages at run time)
  other_secret_seed.hex   a second, untrusted key
and tests/update_helper/data/signature_fixtures.json.
"""
import hashlib
import json
import os

p = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, p - 2, p) % p
I = pow(2, (p - 1) // 4, p)


def inv(x):
    return pow(x, p - 2, p)


def recover_x(y, sign):
    x2 = (y * y - 1) * inv(d * y * y + 1)
    x = pow(x2, (p + 3) // 8, p)
    if (x * x - x2) % p != 0:
        x = x * I % p
    if (x * x - x2) % p != 0:
        raise ValueError("not on curve")
    if x & 1 != sign:
        x = p - x
    return x


By = 4 * inv(5) % p
Bx = recover_x(By, 0)
B = (Bx, By, 1, Bx * By % p)


def add(P, Q):
    A = (P[1] - P[0]) * (Q[1] - Q[0]) % p
    Bv = (P[1] + P[0]) * (Q[1] + Q[0]) % p
    C = 2 * P[3] * Q[3] * d % p
    D = 2 * P[2] * Q[2] % p
    E, F, G, H = Bv - A, D - C, D + C, Bv + A
    return (E * F % p, G * H % p, F * G % p, E * H % p)


def mul(s, P):
    Q = (0, 1, 1, 0)
    while s > 0:
        if s & 1:
            Q = add(Q, P)
        P = add(P, P)
        s >>= 1
    return Q


def encode(P):
    zi = inv(P[2])
    x, y = P[0] * zi % p, P[1] * zi % p
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def expand(seed):
    h = hashlib.sha512(seed).digest()
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    return a, h[32:]


def public_key(seed):
    return encode(mul(expand(seed)[0], B))


def sign(seed, message, prefix=b""):
    a, nonce_prefix = expand(seed)
    A = encode(mul(a, B))
    r = int.from_bytes(hashlib.sha512(prefix + nonce_prefix + message).digest(), "little") % L
    R = encode(mul(r, B))
    k = int.from_bytes(hashlib.sha512(prefix + R + A + message).digest(), "little") % L
    return R + ((r + k * a) % L).to_bytes(32, "little")


def sign_ph(seed, message):
    # dom2(phflag = 1, empty context) over SHA-512 of the message.
    dom2 = b"SigEd25519 no Ed25519 collisions" + bytes([1, 0])
    return sign(seed, hashlib.sha512(message).digest(), dom2)


def check_rfc8032_vector():
    seed = bytes.fromhex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42")
    assert public_key(seed).hex() == "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"
    assert sign_ph(seed, b"abc").hex() == (
        "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
        "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406")
    try:
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    except ImportError:
        return
    key = Ed25519PrivateKey.from_private_bytes(seed)
    assert key.sign(b"plain ed25519 core") == sign(seed, b"plain ed25519 core")


def pattern(length):
    # The fixture message: byte i is (i * 7 + i // 65536) mod 251, long enough for several 1 MiB reads.
    return bytes((i * 7 + i // 65536) % 251 for i in range(length))


def main():
    check_rfc8032_vector()
    here = os.path.dirname(os.path.abspath(__file__))
    test_seed = hashlib.sha256(b"zorvanta update helper test signing key").digest()
    other_seed = hashlib.sha256(b"zorvanta update helper untrusted key").digest()
    with open(os.path.join(here, "test_public_key.hex"), "w") as out:
        out.write(public_key(test_seed).hex() + "\n")
    with open(os.path.join(here, "test_secret_seed.hex"), "w") as out:
        out.write(test_seed.hex() + "\n")
    with open(os.path.join(here, "other_secret_seed.hex"), "w") as out:
        out.write(other_seed.hex() + "\n")

    cases = []
    for name, message in [("empty", b""), ("abc", b"abc"), ("one MiB exactly", pattern(1048576)),
                          ("two MiB and a bit", pattern(2 * 1048576 + 1234))]:
        cases.append({"name": name, "length": len(message),
                      "sha256": hashlib.sha256(message).hexdigest(),
                      "signature": sign_ph(test_seed, message).hex(),
                      "other_signature": sign_ph(other_seed, message).hex()})
    fixtures = {"public_key": public_key(test_seed).hex(),
                "other_public_key": public_key(other_seed).hex(),
                "marker": "ZVSIG-01",
                "cases": cases}
    data = os.path.join(here, "..", "..", "update_helper", "data")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "signature_fixtures.json"), "w") as out:
        json.dump(fixtures, out, indent=2)
        out.write("\n")


if __name__ == "__main__":
    main()
