#pragma once

// Conversions between Qt byte arrays and the crypto library's byte types, Base64 in the forms the
// Vault protocol uses, and wiping of key buffers once they are released.

#include "client_side_crypto/byte_types.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>

namespace zorvan::desktop::vault {

using client_side_crypto::Bytes;
using client_side_crypto::Bytes16;
using client_side_crypto::Bytes32;

void wipe_bytes(void* data, std::size_t size);
inline void wipe(Bytes& bytes) { wipe_bytes(bytes.data(), bytes.size()); }
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& bytes) { wipe_bytes(bytes.data(), N); }
inline void wipe(QByteArray& bytes) {
    if (!bytes.isEmpty()) wipe_bytes(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

Bytes to_bytes(const QByteArray& bytes);
QByteArray to_qbytes(const Bytes& bytes);
template <std::size_t N>
QByteArray to_qbytes(const std::array<std::uint8_t, N>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(N));
}

// Standard alphabet; characters outside it are skipped, as QByteArray::fromBase64 does.
Bytes decode_b64(const QString& text);
// Standard alphabet with padding.
QString encode_b64(const Bytes& bytes);
template <std::size_t N>
QString encode_b64(const std::array<std::uint8_t, N>& bytes) {
    return QString::fromLatin1(to_qbytes(bytes).toBase64());
}

// Wipes a key buffer when the scope ends, on every way out.
template <typename T>
class WipeOnExit {
public:
    explicit WipeOnExit(T& target) : target_(target) {}
    ~WipeOnExit() { wipe(target_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    T& target_;
};

} // namespace zorvan::desktop::vault
