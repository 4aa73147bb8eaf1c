#pragma once

// Deleting what the agent created on the user's disks (a recipient's cloud staging folder and the
// partial files in it, relay destination folders) only while it is provably the same object: the
// ownership identity (file system id and file id, taken from an open handle) recorded at creation
// must still match, with every ancestor folder held open from the check until the deletion. Runs on
// the caller's thread; nothing is kept between calls. Every operation first clears its error string.

#include "native_relay/cloud_checkpoint.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace zorvan::native {

enum class CloudPartialCleanupResult : std::int32_t {
    removed = 0,
    absent = 1,   // nothing to remove
    refused = 2,  // ownership could not be proven or has changed
    failed = 3,   // the object exists but could not be opened or deleted
};

// How an open of a path chain failed.
enum class OwnedPathOpenFailure : std::int32_t {
    absent = 0,   // a component does not exist
    refused = 1,  // a component is a link, not a folder, or has no identity
    failed = 2,   // any other system error
};

// Every folder from the root down to a path, each held open (root first). Move-only; closes all.
class OwnedPathChain {
public:
    OwnedPathChain() = default;
    ~OwnedPathChain();
    OwnedPathChain(OwnedPathChain&& other) noexcept;
    OwnedPathChain& operator=(OwnedPathChain&& other) noexcept;
    OwnedPathChain(const OwnedPathChain&) = delete;
    OwnedPathChain& operator=(const OwnedPathChain&) = delete;

    // The identity of the last folder of the chain.
    QString identity() const;
    const std::vector<int>& handles() const { return handles_; }
    const QString& path() const { return path_; }

private:
    friend std::optional<OwnedPathChain> open_owned_path_chain(const QString&, bool, int*);
    void close_all();
    std::vector<int> handles_;
    QString path_;
};

// Non-empty, no NUL character, absolute, and equal to its own clean_absolute_path.
bool is_clean_absolute_path(const QString& path);

// Opens every folder of a clean absolute path, root first; on failure nothing stays open and
// `error_code` receives the system error (ELOOP for a component refused by its identity).
std::optional<OwnedPathChain> open_owned_path_chain(const QString& path, bool delete_access, int* error_code);
OwnedPathOpenFailure owned_path_open_failure(int error_code);

// "<file system id>:<inode as 32 lower-case hex digits>" of an open descriptor, the same text as
// read_open_file_identity; empty unless it is a folder (expect_directory) or a regular file.
QString file_handle_identity(int descriptor, bool expect_directory);

QString owned_directory_identity(const QString& path, QString* error);
// True when the folder is gone, was already absent, or stays because it is not empty.
bool remove_owned_directory(const QString& path, const QString& expected_identity, QString* error);
// The partial output of a receive checkpoint inside its staging folder `staging_directory`: F + ".part"
// or F + ".partial", or in creation mode F + ".partial.cloud-creation".
CloudPartialCleanupResult remove_owned_cloud_partial(const CloudCheckpoint& checkpoint,
                                                     const QString& staging_directory,
                                                     const QString& expected_identity, QString* error,
                                                     bool creation_mode = false);
// Called by the relay destination code before it walks an owned folder tree; nothing to prepare here.
bool owned_directory_root_ready(const QString& path, QString* error);

}  // namespace zorvan::native
