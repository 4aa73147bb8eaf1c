#pragma once

// The content proof of a committed received file: a small JSON sidecar beside the commit marker
// naming the commit, the size and the SHA-256 of the content. Pure; reading and writing the file is
// the receive code's (atomically, through QSaveFile).

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace zorvan::native {

inline constexpr qsizetype kRelayCommitDigestMaxBytes = 4096;

// The marker path with ".sha256" appended; empty for an empty path.
QString relay_commit_digest_path(const QString& commit_marker_path);
// Compact JSON with the members commit_id, file_size, schema_version, sha256; empty when refused.
QByteArray write_relay_commit_digest(const QString& commit_id, std::int64_t file_size, const QByteArray& digest);
// The 32-byte digest when the sidecar names exactly this commit and size.
std::optional<QByteArray> read_relay_commit_digest(const QByteArray& sidecar, const QString& expected_commit_id,
                                                   std::int64_t expected_file_size);

} // namespace zorvan::native
