#include "desktop_app/windows_update_helper/package_verification.h"

#include "crypto_hash/crypto_hash.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zorvan::desktop::update_helper {

bool file_matches_sha256(int fd, const QString& expected)
{
    crypto::Digest digest(crypto::DigestAlgorithm::Sha256);
    QByteArray buffer(kPackageReadChunkBytes, Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), static_cast<size_t>(buffer.size()));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        if (!digest.update(QByteArrayView(buffer.constData(), got))) {
            return false;
        }
    }
    const std::optional<QByteArray> value = digest.finish();
    return value && QString::fromLatin1(value->toHex()) == expected;
}

bool verify_authenticode_signature(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool verified = verify_package_signature(fd, pinned_update_signing_key());
    ::close(fd);
    return verified;
}

bool read_file_version(const QString& path, std::int64_t build)
{
    const std::optional<FileVersionParts> parts = read_file_version_parts(path);
    return parts && static_cast<std::int64_t>((*parts)[3]) == build;
}

} // namespace zorvan::desktop::update_helper
