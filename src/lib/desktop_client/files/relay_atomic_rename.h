#pragma once

// Moving a received file from its partial name to its final name without following a link at any
// level: both parent folders are walked from the root with no-follow opens and held while the
// rename runs between them, with a replacing and a non-replacing flavour. Free functions without
// shared state; any thread may call them.

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zorvan::desktop::relay {

enum class RelayAtomicRenameStatus : std::int32_t {
    ok = 0,
    target_exists = 1,
    cross_volume = 2,
    unsupported = 3,
    failed = 4,
    rejected = 5, // refused before any file-system call
};

// The all-zero value means success. `win32_error` carries the errno on this platform.
struct RelayAtomicNoReplaceRenameResult {
    RelayAtomicRenameStatus status = RelayAtomicRenameStatus::ok;
    std::int32_t win32_error = 0;
    QString message;
};

struct RelayAtomicRenameOperations {
    std::function<void(const QString& source, const QString& target)> before_rename;
    std::function<RelayAtomicNoReplaceRenameResult(const QString& source, const QString& target)> rename;
};

// Directories from "/" down to one folder, each opened by descriptor without following a link.
// The descriptors close when the chain goes. Linux cannot hold a directory against being moved, so
// callers that must notice a swap re-check identities.
class RelayDirectoryChain {
public:
    RelayDirectoryChain() = default;
    ~RelayDirectoryChain();
    RelayDirectoryChain(const RelayDirectoryChain&) = delete;
    RelayDirectoryChain& operator=(const RelayDirectoryChain&) = delete;
    RelayDirectoryChain(RelayDirectoryChain&& other) noexcept;
    RelayDirectoryChain& operator=(RelayDirectoryChain&&) = delete;

    bool empty() const { return descriptors_.empty(); }
    // The deepest directory; -1 when the chain is empty.
    int last() const { return descriptors_.empty() ? -1 : descriptors_.back(); }
    void append(int fd) { descriptors_.push_back(fd); }

private:
    std::vector<int> descriptors_;
};

// Null when a level is missing (and `create` is off or its creation failed), a link, or not a folder.
std::unique_ptr<RelayDirectoryChain> open_relay_directory_chain(const QString& directory, bool create);

bool relay_atomic_replace_rename(const QString& source, const QString& target);
// With empty operations: a non-replacing rename that leaves an existing target untouched. There is
// no copy-and-delete fallback: a file system without RENAME_NOREPLACE answers `unsupported` and the
// caller decides, so an existing target is never replaced by a race.
RelayAtomicNoReplaceRenameResult relay_atomic_replace_rename_with(const QString& source, const QString& target,
                                                                  RelayAtomicRenameOperations& operations);
RelayAtomicNoReplaceRenameResult rename_relay_file_by_handle(const QString& source, const QString& target,
                                                             bool replace, RelayAtomicRenameOperations& operations);
RelayAtomicNoReplaceRenameResult make_relay_rename_failure(int error_code);

bool ensure_relay_parent_directories(const QString& directory);
// Any entry (file, folder, link) at the path, looked at without opening it.
bool relay_path_entry_exists(const QString& path);

} // namespace zorvan::desktop::relay
