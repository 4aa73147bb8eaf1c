#include "desktop_client/vault/vault_types.h"

namespace zorvan::desktop::vault {

QString vault_transfer_direction_name(VaultTransferDirection direction) {
    return direction == VaultTransferDirection::download ? QStringLiteral("download") : QStringLiteral("upload");
}

QString vault_transfer_failure_reason_name(VaultTransferFailureReason reason) {
    switch (reason) {
    case VaultTransferFailureReason::none: return QStringLiteral("none");
    case VaultTransferFailureReason::upload_source_in_use: return QStringLiteral("upload_source_in_use");
    case VaultTransferFailureReason::upload_source_changed: return QStringLiteral("upload_source_changed");
    case VaultTransferFailureReason::download_output_changed: return QStringLiteral("download_output_changed");
    }
    return QStringLiteral("none");
}

} // namespace zorvan::desktop::vault
