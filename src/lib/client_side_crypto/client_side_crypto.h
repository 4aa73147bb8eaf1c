#pragma once

// Everything the Vault crypto layer and the relay transports take from this library.

#include "client_side_crypto/base64url.h"
#include "client_side_crypto/byte_types.h"
#include "client_side_crypto/crypto_primitives.h"
#include "client_side_crypto/ml_kem_768.h"
#include "client_side_crypto/relay_frame.h"
#include "client_side_crypto/vault_aes_gcm.h"
#include "client_side_crypto/vault_manifest.h"
#include "client_side_crypto/x25519_sealed_box.h"
#include "client_side_crypto/xchacha_wrap.h"
