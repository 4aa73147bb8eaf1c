#pragma once

// Secure-store reference forms of Vault upload key bundles.

#include <QString>
#include <optional>
#include <utility>

namespace zorvan::desktop::vault {

// "zv_vault_upload_bundle:<bundle id>:<transfer id>": one transfer's entry in a bundle.
inline constexpr char kUploadKeyBundleEntryRefPrefix[] = "zv_vault_upload_bundle:";
// "zv_vault_upload_bundle_key:<bundle id>": the bundle's wrapping key.
inline constexpr char kUploadKeyBundleKeyRefPrefix[] = "zv_vault_upload_bundle_key:";

QString upload_key_bundle_entry_ref(const QString& bundle_id, const QString& transfer_id);
QString upload_key_bundle_key_ref(const QString& bundle_id);

// (bundle id, transfer id) of an entry reference; no value for anything else.
std::optional<std::pair<QString, QString>> parse_upload_key_bundle_ref(const QString& secret_ref);

} // namespace zorvan::desktop::vault
