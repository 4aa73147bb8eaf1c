#include "native_relay/relay_directory_destination.h"

#include "desktop_client/relay/relay_bundle_naming.h"
#include "native_relay/cloud_checkpoint.h"
#include "native_relay/cloud_recipient_cleanup.h"
#include "native_relay/transfer_file_durability.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <vector>

namespace zorvan::native {
namespace {

namespace relay = desktop::relay;
namespace platform = relay_directory_destination_platform;

// Everything already in a folder, links and hidden entries included.
constexpr QDir::Filters kAllEntries = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

void set_error(QString* error, const char* text) {
    if (error) *error = QString::fromLatin1(text);
}

QString root_of(const QJsonObject& record) { return record.value(QStringLiteral("root_path")).toString(); }

bool root_unchanged(const QJsonObject& record) {
    const QString root = root_of(record);
    const QString identity = record.value(QStringLiteral("root_identity")).toString();
    return !root.isEmpty() && !identity.isEmpty() && owned_directory_identity(root, nullptr) == identity;
}

// A recorded folder path may only name something strictly inside the root, written in clean form,
// so a record with ".." segments or a sibling sharing the root's prefix never reaches the disk.
bool recorded_path_inside(const QString& path, const QString& root) {
    return path.startsWith(root + QLatin1Char('/')) && path == clean_absolute_path(path);
}

bool has_entries(const QString& path) { return !QDir(path).entryList(kAllEntries, QDir::Unsorted).isEmpty(); }

} // namespace

RelayDirectoryDestinationResult create_relay_directory_destination(const relay::RelayBundleManifest& manifest,
                                                                   const QString& root_path) {
    RelayDirectoryDestinationResult result;
    const QString root = clean_absolute_path(root_path);
    const QString root_identity = owned_directory_identity(root, nullptr);
    if (root_identity.isEmpty()) {
        result.error = QString::fromLatin1(kRelayDestinationUnverifiable);
        return result;
    }
    const QStringList existing = QDir(root).entryList(kAllEntries, QDir::Unsorted);
    const relay::RelayBundleLayoutPlan plan = relay::plan_relay_bundle_layout(manifest, existing);
    if (!plan.ok) {
        result.error = plan.error;
        return result;
    }
    result.record = {{QStringLiteral("root_path"), root},
                     {QStringLiteral("root_identity"), root_identity},
                     {QStringLiteral("directories"), QJsonArray()}};
    const QDir root_dir(root);
    for (const QString& rel : plan.file_paths) result.file_paths.append(root_dir.filePath(rel));

    // Parents before children: fewer separators first, manifest order among equals.
    std::vector<const relay::RelayBundleManifestDirectory*> order;
    for (const auto& directory : manifest.directories) order.push_back(&directory);
    std::stable_sort(order.begin(), order.end(), [&](const auto* a, const auto* b) {
        return plan.directory_paths.value(a->directory_id).count(QLatin1Char('/')) <
               plan.directory_paths.value(b->directory_id).count(QLatin1Char('/'));
    });

    QJsonArray recorded;
    QString error;
    for (const auto* directory : order) {
        const QString rel = plan.directory_paths.value(directory->directory_id);
        const QString target = root_dir.filePath(rel);
        if (!verify_relay_directory_destination(result.record, &error, target)) break;
        const QFileInfo target_info(target);
        if (!platform::create_new_directory(target_info.path(), target_info.fileName())) {
            error = QString::fromLatin1(kRelayDestinationCreateFailed);
            break;
        }
        const QString identity = owned_directory_identity(target, &error);
        if (identity.isEmpty()) break;
        const QString below = rel + QLatin1Char('/');
        const bool keep_empty = std::none_of(plan.file_paths.cbegin(), plan.file_paths.cend(),
                                             [&](const QString& file) { return file.startsWith(below); });
        recorded.append(QJsonObject{{QStringLiteral("directory_id"), directory->directory_id},
                                    {QStringLiteral("path"), target},
                                    {QStringLiteral("identity"), identity},
                                    {QStringLiteral("keep_empty"), keep_empty}});
        result.record.insert(QStringLiteral("directories"), recorded);
        // A new folder's entry survives a crash only once its parent folder is flushed.
        if (!transfer_file_platform::flush_directory_of(target)) {
            error = QString::fromLatin1(kRelayDestinationNotDurable);
            break;
        }
    }
    if (recorded.size() < manifest.directories.size() || !error.isEmpty()) {
        QString scratch;
        remove_relay_directory_destination(result.record, false, &scratch);
        result.error = error.isEmpty() ? QString::fromLatin1(kRelayDestinationCreateFailed) : error;
        return result;
    }
    result.ok = verify_relay_directory_destination(result.record, &result.error);
    return result;
}

bool verify_relay_directory_destination(const QJsonObject& record, QString* error, const QString& target) {
    const QString root = root_of(record);
    const auto verified = [&] {
        if (!root_unchanged(record)) return false;
        if (!target.isEmpty() && !target.startsWith(root + QLatin1Char('/'))) return false;
        for (const QJsonValue& value : record.value(QStringLiteral("directories")).toArray()) {
            const QJsonObject entry = value.toObject();
            const QString path = entry.value(QStringLiteral("path")).toString();
            const QString identity = entry.value(QStringLiteral("identity")).toString();
            if (!recorded_path_inside(path, root) || identity.isEmpty()) return false;
            // Folders off the target's way are not opened.
            if (!target.isEmpty() && !target.startsWith(path + QLatin1Char('/'))) continue;
            if (owned_directory_identity(path, nullptr) != identity) return false;
        }
        return true;
    };
    if (verified()) return true;
    set_error(error, kRelayDestinationChanged);
    return false;
}

bool remove_relay_directory_destination(const QJsonObject& record, bool honour_keep_empty, QString* error) {
    if (!root_unchanged(record)) {
        set_error(error, kRelayDestinationChanged);
        return false;
    }
    if (error) error->clear();
    const QString root = root_of(record);
    const QJsonArray directories = record.value(QStringLiteral("directories")).toArray();
    bool ok = true;
    for (qsizetype i = directories.size() - 1; i >= 0; --i) {
        const QJsonObject entry = directories.at(i).toObject();
        const QString path = entry.value(QStringLiteral("path")).toString();
        const QString identity = entry.value(QStringLiteral("identity")).toString();
        if (!recorded_path_inside(path, root)) return false;
        if (!platform::entry_present(path)) continue;
        if (identity.isEmpty() || owned_directory_identity(path, nullptr) != identity) {
            set_error(error, kRelayDestinationFolderChanged);
            ok = false;
            continue;
        }
        if (honour_keep_empty && entry.value(QStringLiteral("keep_empty")).toBool()) continue;
        if (has_entries(path)) continue;
        QString removal_error;
        if (!remove_owned_directory(path, identity, &removal_error)) {
            if (error) *error = removal_error;
            ok = false;
        }
    }
    return ok;
}

} // namespace zorvan::native
