#include "native_relay/relay_commit_file_digest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

namespace zorvan::native {

namespace {

constexpr qsizetype kDigestBytes = 32;
constexpr qsizetype kMaxCommitIdUnits = 256;

} // namespace

QString relay_commit_digest_path(const QString& commit_marker_path) {
    return commit_marker_path.isEmpty() ? QString() : commit_marker_path + QStringLiteral(".sha256");
}

QByteArray write_relay_commit_digest(const QString& commit_id, std::int64_t file_size, const QByteArray& digest) {
    if (commit_id.trimmed().isEmpty() || commit_id.size() > kMaxCommitIdUnits || file_size < 0 ||
        digest.size() != kDigestBytes) {
        return {};
    }
    const QJsonObject object{{QStringLiteral("schema_version"), 1},
                             {QStringLiteral("commit_id"), commit_id},
                             {QStringLiteral("file_size"), QString::number(file_size)},
                             {QStringLiteral("sha256"), QString::fromLatin1(digest.toHex())}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<QByteArray> read_relay_commit_digest(const QByteArray& sidecar, const QString& expected_commit_id,
                                                   std::int64_t expected_file_size) {
    if (sidecar.isEmpty() || sidecar.size() > kRelayCommitDigestMaxBytes || expected_commit_id.isEmpty() ||
        expected_file_size < 0) {
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(sidecar, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    const QStringList keys = object.keys();
    static const QSet<QString> kMembers{QStringLiteral("schema_version"), QStringLiteral("commit_id"),
                                        QStringLiteral("file_size"), QStringLiteral("sha256")};
    if (QSet<QString>(keys.cbegin(), keys.cend()) != kMembers) return std::nullopt;
    const QJsonValue schema = object.value(QLatin1String("schema_version"));
    if (!schema.isDouble() || schema.toDouble() != 1.0) return std::nullopt;
    const QJsonValue commit = object.value(QLatin1String("commit_id"));
    if (!commit.isString() || commit.toString() != expected_commit_id) return std::nullopt;
    const QJsonValue size = object.value(QLatin1String("file_size"));
    if (!size.isString() || size.toString() != QString::number(expected_file_size)) return std::nullopt;
    const QJsonValue digest = object.value(QLatin1String("sha256"));
    static const QRegularExpression kHex(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    if (!digest.isString() || !kHex.match(digest.toString()).hasMatch()) return std::nullopt;
    return QByteArray::fromHex(digest.toString().toLatin1());
}

} // namespace zorvan::native
