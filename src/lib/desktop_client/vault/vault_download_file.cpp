#include "desktop_client/vault/vault_download_file.h"

#include "desktop_client/files/local_file_stat.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace zorvan::desktop::vault {

namespace {

const QString kUnsafePath = QStringLiteral("Vault refused an unsafe local download path.");

// The first failure of the folder walk from root to `folder`, or nothing.
std::optional<QString> check_download_folder_chain(const QString& root, const QString& folder) {
    if (!is_path_within(folder, root)) {
        return QStringLiteral("Vault download path is outside its configured destination folder.");
    }
    const std::optional<LocalFileStat> root_stat = stat_path_no_follow(root);
    if (!root_stat || !root_stat->directory) {
        return QStringLiteral("Vault download destination folder is not a safe directory.");
    }
    const QString relative = QDir(root).relativeFilePath(folder);
    if (relative == QLatin1String(".")) return std::nullopt;
    QString walked = root;
    for (const QString& part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".") || part == QLatin1String("..")) {
            return QStringLiteral("Vault download path is not valid.");
        }
        walked = walked.endsWith(QLatin1Char('/')) ? walked + part : walked + QLatin1Char('/') + part;
        const std::optional<LocalFileStat> step = stat_path_no_follow(walked);
        if (!step || !step->directory) {
            return QStringLiteral("A linked or non-folder item blocks the Vault download path.");
        }
    }
    return std::nullopt;
}

} // namespace

QString normalize_download_path(const QString& path) {
    if (path.isEmpty()) return {};
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

bool is_path_within(const QString& path, const QString& root) {
    const QString p = normalize_download_path(path);
    const QString r = normalize_download_path(root);
    if (p == r) return true;
    if (r.isEmpty()) return false;
    return p.startsWith(r.endsWith(QLatin1Char('/')) ? r : r + QLatin1Char('/'));
}

bool is_in_sync_metadata_folder(const QString& root, const QString& path) {
    const QString relative = QDir(normalize_download_path(root)).relativeFilePath(normalize_download_path(path));
    const QString first = relative.section(QLatin1Char('/'), 0, 0);
    return first.toCaseFolded() == QLatin1String(kVaultSyncMetadataFolder);
}

QString download_partial_path(const QString& output_path, const QString& partial_path, const QString& transfer_id) {
    if (!partial_path.isEmpty()) return partial_path;
    const QFileInfo output(output_path);
    QString name = output.fileName();
    if (name.isEmpty()) name = QStringLiteral("vault-download");
    return output.dir().filePath(QStringLiteral(".%1.%2.part").arg(name, transfer_id));
}

bool check_download_paths(const QString& destination_root, const QString& batch_id, const QString& output_path,
                          const QString& partial_path, QString* error) {
    const auto refuse = [error](const QString& text) {
        if (error != nullptr) *error = text;
        return false;
    };
    const QString root = normalize_download_path(destination_root);
    const QString output = normalize_download_path(output_path);
    const QString partial = normalize_download_path(partial_path);
    if (!root.isEmpty()) {
        if (output == root || partial == root) return refuse(kUnsafePath);
        if (!is_path_within(output, root) || !is_path_within(partial, root)) return refuse(kUnsafePath);
        if (batch_id.startsWith(QLatin1String(kVaultSyncBatchPrefix)) &&
            (is_in_sync_metadata_folder(root, output) || is_in_sync_metadata_folder(root, partial))) {
            return refuse(kUnsafePath);
        }
        for (const QString& path : {output, partial}) {
            if (const std::optional<QString> failure = check_download_folder_chain(root, QFileInfo(path).path())) {
                return refuse(*failure);
            }
        }
    }
    for (const QString& path : {output, partial}) {
        const std::optional<LocalFileStat> existing = stat_path_no_follow(path);
        if (existing && !existing->regular) {
            return refuse(QStringLiteral("A linked or non-file item blocks the Vault download path."));
        }
    }
    if (error != nullptr) error->clear();
    return true;
}

QString sanitize_vault_download_file_name(const QString& name) {
    QString text = name.trimmed();
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    text = text.mid(text.lastIndexOf(QLatin1Char('/')) + 1).trimmed();
    static const QString kReserved = QStringLiteral("<>:\"/\\|?*");
    for (QChar& c : text) {
        if (c.unicode() < 0x20 || kReserved.contains(c)) c = QLatin1Char('_');
    }
    while (text.endsWith(QLatin1Char('.')) || text.endsWith(QLatin1Char(' '))) text.chop(1);
    return text.isEmpty() ? QString::fromLatin1(kVaultDownloadFallbackFileName) : text;
}

QString to_windows_long_path(const QString& path) {
    QString p = path;
    p.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (p.startsWith(QLatin1String("\\\\?\\")) || p.startsWith(QLatin1String("\\\\.\\"))) return p;
    if (p.startsWith(QLatin1String("\\\\"))) return QStringLiteral("\\\\?\\UNC\\") + p.mid(2);
    if (p.size() >= 3 && p.at(1) == QLatin1Char(':') && p.at(2) == QLatin1Char('\\')) {
        return QStringLiteral("\\\\?\\") + p;
    }
    return p;
}

bool file_identity_matches_ignoring_change_time(const QString& stored, const LocalFileIdentity& current) {
    if (!current.valid) return false;
    QJsonParseError stored_error;
    QJsonParseError current_error;
    const QJsonDocument a = QJsonDocument::fromJson(stored.toUtf8(), &stored_error);
    const QJsonDocument b = QJsonDocument::fromJson(current.text.toUtf8(), &current_error);
    if (stored_error.error != QJsonParseError::NoError || current_error.error != QJsonParseError::NoError ||
        !a.isObject() || !b.isObject()) {
        return false;
    }
    const QJsonObject s = a.object();
    const QJsonObject c = b.object();
    const QStringList four = {QStringLiteral("file_id"), QStringLiteral("last_write"), QStringLiteral("size"),
                              QStringLiteral("volume_serial")};
    QStringList five = four;
    five.append(QStringLiteral("change_time"));
    five.sort();
    QStringList stored_keys = s.keys();
    stored_keys.sort();
    QStringList current_keys = c.keys();
    current_keys.sort();
    if ((stored_keys != four && stored_keys != five) || current_keys != five) return false;
    for (const QString& key : four) {
        if (!s.value(key).isString() || !c.value(key).isString() || s.value(key) != c.value(key)) return false;
    }
    if (s.contains(QStringLiteral("change_time")) && !s.value(QStringLiteral("change_time")).isString()) return false;
    return c.value(QStringLiteral("change_time")).isString();
}

} // namespace zorvan::desktop::vault
