#include "desktop_client/vault/vault_upload_secret_lock.h"

namespace zorvan::desktop::vault {

std::shared_mutex& vault_upload_secret_lock() {
    static std::shared_mutex lock;
    return lock;
}

} // namespace zorvan::desktop::vault
