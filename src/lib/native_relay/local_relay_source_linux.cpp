#include "native_relay/local_relay_source.h"

#include "desktop_client/files/local_file_stat.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace zorvan::native::local_relay_source_detail {

int duplicate_read_descriptor(int descriptor) {
    if (descriptor < 0) return -1;
    return ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}

bool read_exactly_at(int descriptor, std::int64_t offset, char* target, std::int64_t length) {
    std::int64_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(descriptor, target + done, std::size_t(length - done), off_t(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += got;
    }
    return true;
}

bool close_read_descriptor(int descriptor) { return ::close(descriptor) == 0; }

bool descriptor_matches(int descriptor, const desktop::DesktopUploadSourceSnapshot& snapshot) {
    const auto st = desktop::stat_open_descriptor(descriptor);
    if (!st || !st->regular) return false;
    const desktop::DesktopUploadSourceIdentity& recorded = snapshot.identity;
    // A rename or an editor's save-by-replace shows in the kernel's path of the descriptor.
    if (!snapshot.final_path.isEmpty() && desktop::descriptor_final_path(descriptor) != snapshot.final_path) {
        return false;
    }
    return st->size == snapshot.size && QString::number(st->device_id) == recorded.device_id &&
           QString::number(st->inode) == recorded.file_id && st->mtime_ns == recorded.last_write_stamp &&
           st->ctime_ns == recorded.change_stamp;
}

} // namespace zorvan::native::local_relay_source_detail
