#!/usr/bin/python3
"""Opens, with PyNaCl (libsodium through another binding), a sealed box and XChaCha wraps
made by this library (dump_library_outputs.cpp), and records the result in
library_outputs_checked.json. Run once by hand, never by the tests:
  /usr/bin/python3 -c 'import json;print(json.load(open("primitive_vectors.json"))["sealed_box_recipient"]["public_key"])' \
      | /tmp/dump > /tmp/library_outputs.json
  /usr/bin/python3 check_library_outputs.py /tmp/library_outputs.json > library_outputs_checked.json
"""
import json
import os
import sys

import nacl.bindings
import nacl.public

HERE = os.path.dirname(os.path.abspath(__file__))
ours = json.load(open(sys.argv[1]))
recipient = json.load(open(os.path.join(HERE, "primitive_vectors.json")))["sealed_box_recipient"]
secret_key = nacl.public.PrivateKey(bytes.fromhex(recipient["secret_key"]))


def xchacha_open(key, wrapped):
    return nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(wrapped[24:], None, wrapped[:24], key)


key = bytes.fromhex(ours["wrap_key"])
assert nacl.public.SealedBox(secret_key).decrypt(bytes.fromhex(ours["sealed_box"])).hex() == ours["secret"]
assert xchacha_open(key, bytes.fromhex(ours["xchacha_wrap"])).hex() == ours["secret"]
assert xchacha_open(key, bytes.fromhex(ours["xchacha_wrap_secret"])).hex() == ours["long_secret"]
ours["opened_by"] = "PyNaCl " + nacl.__version__
print(json.dumps(ours, indent=1))
