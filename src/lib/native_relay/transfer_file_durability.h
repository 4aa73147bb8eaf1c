#pragma once

// The flushes to stable storage that transfer files make. Killing a process cannot show that data
// reached the disk (the page cache survives it), so the flush calls pass through here, where tests
// can observe them and make one fail as a failing disk would.

#include <QString>

#include <functional>

namespace zorvan::native {

enum class TransferFileFlushTarget {
    file,
    directory,
};

// Called with the descriptor about to be flushed; returning false fails that flush without issuing it.
using TransferFileFlushObserver = std::function<bool(int descriptor, TransferFileFlushTarget target)>;

// Process-wide; pass an empty function to remove it. Meant for tests only.
void set_transfer_file_flush_observer(TransferFileFlushObserver observer);

namespace transfer_file_platform {

// fsync of the descriptor; false when it (or the observer) fails.
bool flush_to_disk(int descriptor);
// A private, close-on-exec duplicate (F_DUPFD_CLOEXEC); -1 on failure.
int duplicate_private(int descriptor);
// false when close() reported an error; the descriptor is gone either way.
bool close_descriptor(int descriptor);
// fsync of the folder that holds `path`.
bool flush_directory_of(const QString& path);

} // namespace transfer_file_platform
} // namespace zorvan::native
