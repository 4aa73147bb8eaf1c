#include "desktop_client/vault/vault_verification_export.h"

namespace zorvan::desktop::vault {
namespace {

constexpr char kNotEligible[] = "Select one eligible current V1 Vault file for verification export.";
constexpr char kCancelled[] = "Verification export cancelled.";
constexpr char kFailed[] = "Verification export authentication or I/O failed.";

void zero_input_keys(VaultVerificationExportInput& input) {
    wipe(input.key);
    wipe(input.key_bytes);
}

} // namespace

VaultVerificationExportInput::VaultVerificationExportInput(VaultVerificationExportInput&& other) noexcept
    : client_config(std::move(other.client_config)),
      workspace(std::move(other.workspace)),
      entry(std::move(other.entry)),
      key(other.key),
      key_bytes(std::move(other.key_bytes)),
      extra_bytes(std::move(other.extra_bytes)),
      destination_directory(std::move(other.destination_directory)) {
    zero_input_keys(other);
}

VaultVerificationExportInput& VaultVerificationExportInput::operator=(VaultVerificationExportInput&& other) noexcept {
    if (this != &other) {
        zero_input_keys(*this);
        client_config = std::move(other.client_config);
        workspace = std::move(other.workspace);
        entry = std::move(other.entry);
        key = other.key;
        key_bytes = std::move(other.key_bytes);
        extra_bytes = std::move(other.extra_bytes);
        destination_directory = std::move(other.destination_directory);
        zero_input_keys(other);
    }
    return *this;
}

VaultVerificationExportInput::~VaultVerificationExportInput() {
    wipe(key);
    wipe(key_bytes);
}

bool is_eligible_for_verification_export(const VaultWorkspace&, const VaultEntry&) { return false; }

void require_export_condition(bool condition, const char* sentence) {
    if (!condition) throw VaultExportError(sentence);
}

void throw_if_export_cancelled(const VaultExportCancelled& is_cancelled) {
    if (is_cancelled && is_cancelled()) throw VaultExportError(kCancelled);
}

VaultVerificationExportResult export_vault_file_for_verification(VaultVerificationExportInput input,
                                                                 const VaultExportCancelled& is_cancelled,
                                                                 const VaultExportProgressCallback& progress) {
    (void)progress;  // no stage is ever reached in this build
    VaultVerificationExportResult result;
    Bytes32 local_key{};
    {
        WipeOnExit<Bytes32> wipe_local(local_key);
        try {
            require_export_condition(is_eligible_for_verification_export(input.workspace, input.entry), kNotEligible);
        } catch (const VaultExportError& error) {
            const QString text = QString::fromUtf8(error.what());
            result.error = text.isEmpty() ? QStringLiteral("Unknown exception") : text;
        } catch (...) {
            result.error = QString::fromLatin1(is_cancelled && is_cancelled() ? kCancelled : kFailed);
        }
    }
    zero_input_keys(input);
    return result;
}

void open_verification_export_destination(const QString&) {
    throw VaultExportError("Verification export destination support is unavailable on this platform.");
}

void require_verification_export_destination_support() {
    throw VaultExportError("Verification export destination support is unavailable on this platform.");
}

void recover_verification_export(const QString&) {
    throw VaultExportError("Verification export recovery is unavailable on this platform.");
}

} // namespace zorvan::desktop::vault
