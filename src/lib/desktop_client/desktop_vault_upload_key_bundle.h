#pragma once

// Upload key bundles: the file keys of a batch of queued uploads wrapped under one random bundle key
// that lives in the credential store, so that a resumed upload gets its key back without the key
// lying in the clear in the state database. The entries are persisted by the caller with its queue
// records. No state of its own; a cache pair belongs to one thread at a time.

#include "desktop_client/credentials/secure_store.h"
#include "desktop_client/state/desktop_state_vault_records.h"

#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace zorvan::desktop {

using VaultUploadBundleKey = std::array<std::uint8_t, 32>;

struct VaultUploadKeyBundleItem {
    QString transfer_id;
    VaultUploadBundleKey file_key{};
};

// A row of the state store's entries table joined with its bundle row.
using VaultUploadKeyBundleEntry = DesktopVaultUploadKeyBundleEntry;

struct VaultUploadKeyBundle {
    QString bundle_id;
    QString secret_ref;
    QList<VaultUploadKeyBundleEntry> entries;
};

using VaultUploadBundleKeyCache = QHash<QString, VaultUploadBundleKey>;
using VaultUploadBundleFailureCache = QHash<QString, QString>;

// True once the bundle key is in the credential store; only then is the bundle filled.
bool save_vault_upload_key_bundle(SecureStore* store, const QList<VaultUploadKeyBundleItem>& items,
                                  VaultUploadKeyBundle* bundle, QString* error);
// "zv_vault_upload_bundle:<bundle id>:<transfer id>"
QString vault_upload_key_bundle_ref(const QString& bundle_id, const QString& transfer_id);
// (bundle id, transfer id) of a reference with exactly two non-empty pieces; the text is not trimmed.
std::optional<std::pair<QString, QString>> parse_upload_key_bundle_ref(const QString& text);
// "zv_vault_upload_bundle_key:<bundle id>"
QString vault_upload_key_bundle_secret_ref(const QString& bundle_id);
// A failed load stays in the failure cache: later loads with the same caches fail the same way
// without reading the store again.
std::optional<VaultUploadBundleKey> load_vault_upload_key_bundle_key(SecureStore* store, const QString& secret_ref,
                                                                     VaultUploadBundleKeyCache& key_cache,
                                                                     VaultUploadBundleFailureCache& failure_cache,
                                                                     QString* error);
// URL-safe Base64 with or without padding; exactly 32 bytes.
std::optional<VaultUploadBundleKey> decode_vault_upload_bundle_key(const QString& stored);

} // namespace zorvan::desktop
