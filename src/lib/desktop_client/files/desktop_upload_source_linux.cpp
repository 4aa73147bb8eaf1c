// Linux side of upload sources: opening, independent read descriptors, and the (absent) change journal.

#include "desktop_client/files/desktop_upload_source.h"
#include "desktop_client/files/desktop_upload_source_platform.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace zorvan::desktop {
namespace upload_source_platform {
namespace {

// There are no share modes on Linux; "in use" can only come from what open() itself reports.
std::uint32_t error_code_for_errno(int e) {
    switch (e) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM: return 5;
    case ETXTBSY:
    case EBUSY: return 32;
    case EWOULDBLOCK: // a conflicting lease or mandatory lock
        return 33;
    default: return 31; // a general failure: "Could not open %1 for upload."
    }
}

OpenOutcome failed(int e) {
    OpenOutcome out;
    out.error_code = error_code_for_errno(e);
    out.native_error = e;
    return out;
}

} // namespace

OpenOutcome open_for_reading(const QString& absolute_path) {
    const QByteArray native = QFile::encodeName(absolute_path);
    // O_NONBLOCK keeps a path swapped for a FIFO from blocking the open; it is cleared again below.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return failed(errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return failed(e);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed(S_ISDIR(st.st_mode) ? ENOENT : EINVAL);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(fd);
        return failed(e);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    OpenOutcome out;
    out.descriptor = fd;
    return out;
}

void close_descriptor(int descriptor) {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

} // namespace upload_source_platform

int reopen_read_descriptor(int descriptor) {
    if (descriptor < 0) {
        return -1;
    }
    // Reopening through /proc gives a new open file description (its own offset, like ReOpenFile),
    // for the same inode even after a rename; a dup() would share the offset with the original.
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(descriptor);
    const int fd = ::open(link.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    struct stat original {};
    struct stat reopened {};
    if (::fstat(descriptor, &original) != 0 || ::fstat(fd, &reopened) != 0 || original.st_dev != reopened.st_dev ||
        original.st_ino != reopened.st_ino) {
        ::close(fd);
        return -1;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

// Linux has no change journal: journal evidence is never present and never proves anything, so
// journal-backed identities from elsewhere read as changed and guards hand out no read leases.
std::optional<UploadSourceJournalEvidence> read_journal_evidence(int, quint64, bool) {
    return std::nullopt;
}

bool journal_proves_unchanged_for_handle(int, quint64, const UploadSourceJournalEvidence&,
                                         const UploadSourceJournalEvidence&) {
    return false;
}

} // namespace zorvan::desktop
