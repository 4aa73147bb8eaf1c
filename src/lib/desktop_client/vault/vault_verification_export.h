#pragma once

// Verification exports are switched off in this build: every request ends with the eligibility
// sentence before any network access, key use or file is touched, and the platform layer offers
// neither destinations nor recovery. The key material handed in is still wiped.

#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_crypto_bytes.h"
#include "desktop_client/vault/vault_types.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <stdexcept>

namespace zorvan::desktop::vault {

class VaultExportError : public std::runtime_error {
public:
    explicit VaultExportError(const char* sentence) : std::runtime_error(sentence) {}
};

struct VaultVerificationExportInput {
    VaultClientConfig client_config;
    VaultWorkspace workspace;
    VaultEntry entry;
    Bytes32 key{};
    QByteArray key_bytes;
    QByteArray extra_bytes;  // released without wiping
    QString destination_directory;

    VaultVerificationExportInput() = default;
    VaultVerificationExportInput(const VaultVerificationExportInput&) = default;
    // Moving leaves the source's key zeroed, so that handing the input over leaves no key behind.
    VaultVerificationExportInput(VaultVerificationExportInput&& other) noexcept;
    VaultVerificationExportInput& operator=(const VaultVerificationExportInput&) = default;
    VaultVerificationExportInput& operator=(VaultVerificationExportInput&& other) noexcept;
    ~VaultVerificationExportInput();
};

struct VaultVerificationExportResult {
    bool completed = false;
    bool files_published = false;
    QString stage;
    QString package_path;
    QString key_path;
    QString recovery_path;
    QString error;
};

struct VaultVerificationExportProgress {
    QString stage;
    std::int64_t bytes_done = 0;
    std::int64_t bytes_total = 0;
};

using VaultExportCancelled = std::function<bool()>;
using VaultExportProgressCallback = std::function<void(const VaultVerificationExportProgress&)>;

// Never throws. Runs on the calling thread; keeps no state between calls.
VaultVerificationExportResult export_vault_file_for_verification(VaultVerificationExportInput input,
                                                                 const VaultExportCancelled& is_cancelled,
                                                                 const VaultExportProgressCallback& progress);
// False for every input in this build.
bool is_eligible_for_verification_export(const VaultWorkspace& workspace, const VaultEntry& entry);
void require_export_condition(bool condition, const char* sentence);
void throw_if_export_cancelled(const VaultExportCancelled& is_cancelled);

// Platform layer of this build.
void open_verification_export_destination(const QString& destination_directory);
void require_verification_export_destination_support();
void recover_verification_export(const QString& destination_directory);

} // namespace zorvan::desktop::vault
