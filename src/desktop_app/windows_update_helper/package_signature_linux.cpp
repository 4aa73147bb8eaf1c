// The Linux stand-in for Authenticode: an Ed25519ph signature by the pinned key (libsodium).

#include "desktop_app/windows_update_helper/package_verification.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ZV_UPDATE_SIGNING_PUBLIC_KEY
#define ZV_UPDATE_SIGNING_PUBLIC_KEY ""
#endif

namespace zorvan::desktop::update_helper {

namespace {

bool read_exactly_at(int fd, char* data, qint64 size, qint64 offset)
{
    while (size > 0) {
        const ssize_t got = ::pread(fd, data, static_cast<size_t>(size), offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= got;
        offset += got;
    }
    return true;
}

} // namespace

QByteArray pinned_update_signing_key()
{
    const QByteArray key = QByteArray::fromHex(QByteArrayLiteral(ZV_UPDATE_SIGNING_PUBLIC_KEY));
    return key.size() == crypto_sign_PUBLICKEYBYTES ? key : QByteArray();
}

bool verify_package_signature(int fd, const QByteArray& public_key)
{
    if (public_key.size() != crypto_sign_PUBLICKEYBYTES || sodium_init() < 0) {
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    const qint64 trailer = kPackageSignatureBytes + kPackageMarkerBytes;
    if (info.st_size < trailer) {
        return false;
    }
    const qint64 signed_bytes = info.st_size - trailer;
    QByteArray tail(trailer, Qt::Uninitialized);
    if (!read_exactly_at(fd, tail.data(), trailer, signed_bytes) ||
        std::memcmp(tail.constData() + kPackageSignatureBytes, kPackageSignatureMarker, kPackageMarkerBytes) != 0) {
        return false;
    }
    crypto_sign_ed25519ph_state state;
    crypto_sign_ed25519ph_init(&state);
    QByteArray buffer(kPackageReadChunkBytes, Qt::Uninitialized);
    for (qint64 offset = 0; offset < signed_bytes;) {
        const qint64 piece = std::min<qint64>(kPackageReadChunkBytes, signed_bytes - offset);
        if (!read_exactly_at(fd, buffer.data(), piece, offset)) {
            return false;
        }
        crypto_sign_ed25519ph_update(&state, reinterpret_cast<const unsigned char*>(buffer.constData()),
                                     static_cast<unsigned long long>(piece));
        offset += piece;
    }
    return crypto_sign_ed25519ph_final_verify(&state, reinterpret_cast<const unsigned char*>(tail.constData()),
                                              reinterpret_cast<const unsigned char*>(public_key.constData())) == 0;
}

} // namespace zorvan::desktop::update_helper
