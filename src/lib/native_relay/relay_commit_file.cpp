#include "native_relay/relay_commit_file.h"

#include "desktop_client/files/local_file_stat.h"

namespace zorvan::native {
namespace {

std::optional<RelayCommitFileIdentity> identity_of(const std::optional<desktop::LocalFileStat>& st) {
    if (!st || !st->regular) {
        return std::nullopt;
    }
    const auto mtime = static_cast<quint64>(st->mtime_ns);
    const auto birth = static_cast<quint64>(st->birth_ns);
    RelayCommitFileIdentity identity;
    identity.volume_serial = st->device_id;
    identity.file_index = st->inode;
    identity.size = st->size;
    identity.last_write_high = mtime >> 32;
    identity.last_write_low = mtime & 0xFFFFFFFFULL;
    identity.creation_high = birth >> 32;
    identity.creation_low = birth & 0xFFFFFFFFULL;
    return identity;
}

} // namespace

std::optional<RelayCommitFileIdentity> read_relay_commit_file_identity(const QString& path) {
    return identity_of(desktop::stat_path_no_follow(path));
}

std::optional<RelayCommitFileIdentity> relay_commit_file_identity_of_descriptor(int descriptor) {
    return identity_of(desktop::stat_open_descriptor(descriptor));
}

} // namespace zorvan::native
