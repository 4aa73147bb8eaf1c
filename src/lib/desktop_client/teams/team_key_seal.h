#pragma once

// Seals a team Vault key to a member's ML-KEM-768 access public key for a new grant. The key is
// sealed to the public key as the service lists it: nothing here can tell whether that key
// really belongs to the member.

#include "client_side_crypto/byte_types.h"

#include <QString>

namespace zorvan::desktop::teams {

// The wrap algorithm number that every grant made here carries.
inline constexpr int kTeamKeyWrapAlgorithm = 2;

// Standard Base64 (with padding) of the 1160-byte sealed blob. Throws std::runtime_error with
// "ML-KEM-768 public key has unexpected size" when the text is not Base64 of a 1184-byte key.
QString seal_team_key_for_member(const QString& access_public_key_b64, const client_side_crypto::Bytes32& team_key);

} // namespace zorvan::desktop::teams
