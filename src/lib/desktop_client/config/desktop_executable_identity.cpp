#include "desktop_client/config/desktop_executable_identity.h"

#include "crypto_hash/crypto_hash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace zorvan::desktop {

namespace {

constexpr qint64 kExecutableReadChunkBytes = 1048576;
constexpr int kIdentityFingerprintLength = 12;
constexpr int kSha256HexLength = 64;

} // namespace

QString AgentExecutableIdentity::fingerprint() const {
    return sha256.left(kIdentityFingerprintLength);
}

bool AgentExecutableIdentity::is_valid() const {
    return !path.trimmed().isEmpty() && sha256.size() == kSha256HexLength && error.trimmed().isEmpty();
}

QString normalized_executable_path(const QString& path) {
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty()) {
        return {};
    }
    const QFileInfo info(trimmed);
    const QString canonical = info.exists() ? info.canonicalFilePath() : QString();
    if (!canonical.isEmpty()) {
        return canonical;
    }
    return QDir::cleanPath(QDir::fromNativeSeparators(info.absoluteFilePath()));
}

bool same_executable_path(const QString& left, const QString& right) {
    // Local paths keep their letter case here: two spellings are two files.
    return normalized_executable_path(left) == normalized_executable_path(right);
}

AgentExecutableIdentity expected_agent_identity(const QString& path) {
    AgentExecutableIdentity identity;
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty()) {
        identity.error = QStringLiteral("Executable path is empty.");
        return identity;
    }
    identity.path = normalized_executable_path(trimmed);
    const QFileInfo info(identity.path);
    if (!info.exists() || !info.isFile()) {
        identity.error = QStringLiteral("Executable was not found: %1").arg(identity.path);
        return identity;
    }
    QFile file(identity.path);
    if (!file.open(QIODevice::ReadOnly)) {
        identity.error = QStringLiteral("Could not read executable %1: %2").arg(identity.path, file.errorString());
        return identity;
    }
    crypto::Digest digest(crypto::DigestAlgorithm::Sha256);
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(kExecutableReadChunkBytes);
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError) {
            identity.error = QStringLiteral("Could not hash executable %1: %2").arg(identity.path, file.errorString());
            return identity;
        }
        if (chunk.isEmpty()) {
            break;
        }
        if (!digest.update(chunk)) {
            identity.error = QStringLiteral("Could not hash executable %1.").arg(identity.path);
            return identity;
        }
    }
    const std::optional<QByteArray> value = digest.finish();
    if (!value) {
        identity.error = QStringLiteral("Could not hash executable %1.").arg(identity.path);
        return identity;
    }
    identity.sha256 = QString::fromLatin1(value->toHex());
    return identity;
}

} // namespace zorvan::desktop
