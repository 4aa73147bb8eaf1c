#pragma once

// The wrapped key material that the unlock endpoints return: of a whole Vault and of one shared
// folder. The service holds only wrapped or sealed keys; the key unwrapping turns them into keys.

#include <QString>
#include <cstdint>

namespace zorvan::desktop::vault {

struct VaultUnlockMaterial {
    QString vault_id;
    QString scope;
    QString wrap_type;
    std::int32_t key_version = 1;
    std::int32_t wrap_version = 1;
    std::int32_t umk_wrap_algorithm = 1;
    std::int32_t access_key_algorithm = 0;
    QString umk_salt_b64;
    QString wrapped_umk_b64;
    QString wrapped_access_private_key_b64;
    QString access_public_key_b64;
    std::int32_t root_dir_key_wrap_version = 1;
    QString wrapped_root_dir_key_b64;
    std::int32_t tmk_version = 0;
    std::int32_t tmk_wrap_algorithm = 0;
    QString sealed_tmk_b64;
    bool has_vault_context = false;
    bool is_vault_intake = false;
    QString vault_intake_public_key_b64;
    QString wrapped_vault_intake_private_key_b64;
    std::int32_t vault_intake_key_algorithm = 0;
};

struct VaultScopeKeyMaterial {
    QString vault_id;
    QString scope_object_id;
    QString scope_key_wrap_mode;
    std::int32_t scope_key_version = 1;
    std::int32_t wrap_algorithm = 0;
    QString wrapped_scope_key_b64;
};

} // namespace zorvan::desktop::vault
