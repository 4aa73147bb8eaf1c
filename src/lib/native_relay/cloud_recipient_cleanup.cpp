#include "native_relay/cloud_recipient_cleanup.h"

#include <QChar>

namespace zorvan::native {
namespace {

constexpr char kDirectoryInvalid[] = "Cloud staging directory is invalid.";
constexpr char kCouldNotVerifyDirectory[] = "Could not verify cloud staging directory ownership.";
constexpr char kDirectoryUnverifiable[] = "Cloud staging directory ownership could not be verified.";
constexpr char kStagingUnverifiable[] = "Cloud staging ownership could not be verified.";
constexpr char kCouldNotOpen[] = "Could not open cloud staging for cleanup.";
constexpr char kDirectoryChanged[] = "Cloud staging directory ownership changed.";

void set_error(QString* error, const char* message) {
    if (error) *error = QString::fromLatin1(message);
}

bool is_root(const QString& path) { return path == QLatin1String("/"); }

QString parent_of(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0) return QStringLiteral("/");
    return path.left(slash);
}

QString name_of(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

// Maps a failed open to its result and message: absent is not an error for a removal.
CloudPartialCleanupResult open_failure_result(int error_code, QString* error) {
    switch (owned_path_open_failure(error_code)) {
    case OwnedPathOpenFailure::absent: return CloudPartialCleanupResult::absent;
    case OwnedPathOpenFailure::refused: set_error(error, kStagingUnverifiable); return CloudPartialCleanupResult::refused;
    case OwnedPathOpenFailure::failed: break;
    }
    set_error(error, kCouldNotOpen);
    return CloudPartialCleanupResult::failed;
}

}  // namespace

// Platform half (cloud_recipient_cleanup_linux.cpp).
CloudPartialCleanupResult remove_owned_file_in(const OwnedPathChain& directory, const QString& name,
                                               const QString& expected_identity, QString* error);
bool remove_owned_last_directory(OwnedPathChain& chain, bool* not_empty);

bool is_clean_absolute_path(const QString& path) {
    return !path.isEmpty() && !path.contains(QChar(u'\0')) && path.startsWith(QLatin1Char('/')) &&
           path == clean_absolute_path(path);
}

QString owned_directory_identity(const QString& path, QString* error) {
    if (error) error->clear();
    if (!is_clean_absolute_path(path) || is_root(path)) {
        set_error(error, kDirectoryInvalid);
        return {};
    }
    int code = 0;
    const auto chain = open_owned_path_chain(path, false, &code);
    if (!chain) {
        set_error(error, kCouldNotVerifyDirectory);
        return {};
    }
    return chain->identity();
}

bool remove_owned_directory(const QString& path, const QString& expected_identity, QString* error) {
    if (error) error->clear();
    if (!is_clean_absolute_path(path) || is_root(path) || expected_identity.isEmpty()) {
        set_error(error, kDirectoryUnverifiable);
        return false;
    }
    int code = 0;
    auto chain = open_owned_path_chain(path, true, &code);
    if (!chain) return open_failure_result(code, error) == CloudPartialCleanupResult::absent;
    if (chain->identity() != expected_identity) {
        set_error(error, kDirectoryChanged);
        return false;
    }
    bool not_empty = false;
    if (remove_owned_last_directory(*chain, &not_empty) || not_empty) return true;
    set_error(error, "Could not remove the empty cloud staging directory.");
    return false;
}

CloudPartialCleanupResult remove_owned_cloud_partial(const CloudCheckpoint& checkpoint,
                                                     const QString& staging_directory,
                                                     const QString& expected_identity, QString* error,
                                                     bool creation_mode) {
    if (error) error->clear();
    const QString partial_name = name_of(checkpoint.partial_path);
    const QString& file_id = checkpoint.file_id;
    const bool name_allowed =
        creation_mode ? partial_name == file_id + QStringLiteral(".partial.cloud-creation")
                      : (partial_name == file_id + QStringLiteral(".part") ||
                         partial_name == file_id + QStringLiteral(".partial"));
    if (checkpoint.direction != desktop::relay::RelayTransferDirection::receive ||
        !validate_cloud_checkpoint(checkpoint, nullptr) || !is_canonical_uuid_text(file_id) ||
        !is_clean_absolute_path(staging_directory) || is_root(staging_directory) || expected_identity.isEmpty() ||
        !is_clean_absolute_path(checkpoint.partial_path) || !is_clean_absolute_path(checkpoint.output_path) ||
        checkpoint.partial_path == checkpoint.output_path || parent_of(checkpoint.partial_path) != staging_directory ||
        !name_allowed) {
        set_error(error, kStagingUnverifiable);
        return CloudPartialCleanupResult::refused;
    }
    int code = 0;
    const auto chain = open_owned_path_chain(staging_directory, false, &code);
    if (!chain) return open_failure_result(code, error);
    if (chain->identity() != expected_identity) {
        set_error(error, kDirectoryChanged);
        return CloudPartialCleanupResult::refused;
    }
    return remove_owned_file_in(*chain, partial_name, checkpoint.recipient_destination_identity, error);
}

bool owned_directory_root_ready(const QString&, QString* error) {
    if (error) error->clear();
    return true;
}

}  // namespace zorvan::native
