#pragma once

// Checks of the staged update package and of installed programs. On Linux a package is signed by
// appending an Ed25519ph signature (RFC 8032, over all bytes before it) and the marker "ZVSIG-01";
// the file version is the ELF note "Zorvanta" that every program carries.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace zorvan::desktop::update_helper {

inline constexpr qint64 kPackageReadChunkBytes = 1048576;
inline constexpr char kPackageSignatureMarker[] = "ZVSIG-01";
inline constexpr int kPackageSignatureBytes = 64;
inline constexpr int kPackageMarkerBytes = 8;

// True when the SHA-256 of what the descriptor holds from its current position on, as lower-case
// hex, equals `expected` exactly. Reads in 1 MiB pieces.
bool file_matches_sha256(int fd, const QString& expected);

// The one key packages must be signed with, fixed at build time; empty when none was pinned.
QByteArray pinned_update_signing_key();

// True when the file behind the descriptor ends with a signature by `public_key` (32 bytes) of the
// bytes before it, then the marker. Reads from offset 0 in 1 MiB pieces; the position is unchanged.
bool verify_package_signature(int fd, const QByteArray& public_key);

// The package at `path` verifies against the pinned key. The signer is not compared with anything else.
bool verify_authenticode_signature(const QString& path);

using FileVersionParts = std::array<std::uint16_t, 4>;

// The four parts of the program's "Zorvanta" note; none when the file is no ELF file or has no note.
std::optional<FileVersionParts> read_file_version_parts(const QString& path);

// True when the program's file version can be read and its fourth part equals `build`.
bool read_file_version(const QString& path, std::int64_t build);

} // namespace zorvan::desktop::update_helper
