#include "native_relay/relay_directory_selection.h"

#include "desktop_client/files/desktop_upload_source.h"
#include "native_relay/local_relay_source.h"
#include "native_relay/relay_source_directory.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

namespace zorvan::native {

namespace {

namespace relay = desktop::relay;

constexpr qint64 kMetadataBaseBytes = 64;

const QString kCanceled = QStringLiteral("Folder selection canceled.");
const QString kFolderChanged = QStringLiteral("A selected source folder changed. Select the files and folders again.");
const QString kSourceChanged = QStringLiteral("A selected source changed. Select the files and folders again.");
const QString kTooDeep = QStringLiteral("The selected tree exceeds the directory depth limit.");
const QString kTooManyStreams = QStringLiteral("The selection exceeds the Relay file-stream limit.");
const QString kTooLarge = QStringLiteral("The selected files are too large for one transfer.");
const QString kMetadataTooLarge = QStringLiteral("The selected tree exceeds the transfer metadata limit.");
const QString kNothingSelected = QStringLiteral("No transferable files or folders were selected.");

struct InspectedUploadSource {
    QString path;
    QString parent_id;
    int depth = 1;
    std::shared_ptr<SourceDirectory> parent_directory;
};

QString clean_absolute(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

QString new_identifier() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

qint64 compact_size(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).size() + 1;
}

bool is_real_directory(const QString& path) {
    const auto identity = inspect_source_item(path);
    return identity && identity->is_directory && !identity->is_reparse_point;
}

class Scan {
public:
    Scan(const std::function<bool()>& cancelled, const RelaySelectionScanSeams& seams)
        : cancelled_(cancelled), seams_(seams) {}

    RelaySelectionScanResult run(const QStringList& picked) {
        QStringList paths;
        QSet<QString> seen;
        for (const QString& path : picked) {
            const QString clean = clean_absolute(path);
            if (!seen.contains(clean)) {
                seen.insert(clean);
                paths.append(clean);
            }
        }
        // A pick inside another picked folder is scanned with that folder. Paths compare exactly, and
        // only an existing folder that is not a link absorbs anything.
        QSet<QString> picked_folders;
        for (const QString& path : paths) {
            if (is_real_directory(path)) picked_folders.insert(path);
        }
        QStringList kept;
        for (const QString& p : paths) {
            bool nested = false;
            // From the second slash on: a picked root "/" absorbs nothing, since its prefix would be "//".
            for (qsizetype slash = p.indexOf(QLatin1Char('/'), 1); slash > 0 && !nested;
                 slash = p.indexOf(QLatin1Char('/'), slash + 1)) {
                nested = picked_folders.contains(p.left(slash));
            }
            if (!nested) kept.append(p);
        }
        for (auto it = kept.crbegin(); it != kept.crend(); ++it) stack_.push_back({*it, {}, 1, nullptr});
        while (!stack_.empty()) {
            if (cancelled_ && cancelled_()) return stop(kCanceled);
            InspectedUploadSource item = std::move(stack_.back());
            stack_.pop_back();
            if (!step(item)) return std::move(result_);
        }
        if (!relay::parse_relay_bundle_manifest(relay::relay_bundle_manifest_to_json(result_.manifest))) {
            return stop(kNothingSelected);
        }
        result_.ok = true;
        return std::move(result_);
    }

private:
    RelaySelectionScanResult stop(const QString& error) {
        result_.error = error;
        return std::move(result_);
    }

    bool fail(const QString& error) {
        result_.error = error;
        return false;
    }

    void warn(const QString& path, const QString& reason) { result_.warnings.append(path + QStringLiteral(": ") + reason); }

    void seam(RelaySelectionScanStep step, const QString& path) const {
        if (seams_.between_steps) seams_.between_steps(step, path);
    }

    bool metadata_fits() { return metadata_ <= kRelaySelectionMaxMetadataBytes || fail(kMetadataTooLarge); }

    // One item off the stack; false when the scan stops.
    bool step(InspectedUploadSource& item) {
        if (!item.parent_directory) {
            item.parent_directory = open_source_ancestors(item.path);
            if (!item.parent_directory) {
                warn(item.path, QStringLiteral("This item's source ancestors cannot be read safely."));
                return true;
            }
        }
        if (!item.parent_directory->still_matches()) return fail(kFolderChanged);
        const auto identity = inspect_source_item(item.path);
        if (!identity) {
            warn(item.path, QStringLiteral("This item cannot be inspected."));
            return true;
        }
        if (identity->is_reparse_point) {
            warn(item.path, QStringLiteral("Links are not transferred."));
            return true;
        }
        seam(RelaySelectionScanStep::item_inspected, item.path);
        const QString file_name = QFileInfo(item.path).fileName();
        const QString name = file_name.isEmpty() ? QStringLiteral("Folder") : file_name;
        const QString id = new_identifier();
        if (identity->is_directory) return directory_step(item, *identity, name, id);
        if (!identity->is_regular_file) {
            warn(item.path, QStringLiteral("This item type is not supported."));
            return metadata_fits();
        }
        return file_step(item, *identity, name, id);
    }

    bool directory_step(const InspectedUploadSource& item, const SourceItemIdentity& identity, const QString& name,
                        const QString& id) {
        if (item.depth > kRelaySelectionMaxDirectoryDepth) return fail(kTooDeep);
        const auto directory = open_source_directory(item.path, item.parent_directory, identity, true);
        if (!directory) {
            warn(item.path, QStringLiteral("This folder cannot be read. Its contents are omitted."));
            return true;
        }
        QStringList children;
        bool was_cancelled = false;
        const bool listed = list_source_directory(*directory, children, cancelled_, was_cancelled);
        if (was_cancelled) return fail(kCanceled);
        seam(RelaySelectionScanStep::directory_listed, item.path);
        if (!directory->still_matches()) return fail(kFolderChanged);
        if (!listed) {
            warn(item.path, QStringLiteral("This folder could not be fully scanned. Its contents are omitted."));
            return true;
        }
        std::sort(children.begin(), children.end());
        result_.manifest.directories.append({id, item.parent_id, name});
        metadata_ += compact_size({{"directory_id", id}, {"parent_id", item.parent_id}, {"name", name}});
        for (auto it = children.crbegin(); it != children.crend(); ++it) {
            stack_.push_back({*it, id, item.depth + 1, directory});
        }
        return metadata_fits();
    }

    bool file_step(const InspectedUploadSource& item, const SourceItemIdentity& identity, const QString& name,
                   const QString& id) {
        // Empty files are allowed: they become 0-byte entries that count toward no stream.
        LocalRelaySource source(item.path, id, QString(), false);
        QString error;
        if (!source.open(&error)) {
            warn(item.path, error);
            return true;
        }
        const RelaySourceIdentity opened = source.identity();
        const auto parsed = desktop::parse_upload_source_identity(opened.identity_json);
        const auto again = inspect_source_item(item.path);
        QString verify_error;
        const bool same = parsed && parsed->device_id == identity.device_id && parsed->file_id == identity.file_id &&
                          again && *again == identity && item.parent_directory->still_matches() &&
                          source.verify_identity(opened, &verify_error);
        if (!same) return fail(kSourceChanged);
        const qint64 size = opened.size;
        if (size < 0 || size > std::numeric_limits<qint64>::max() - total_size_) return fail(kTooLarge);
        total_size_ += size;
        if (size > 0 && ++streams_ > kRelaySelectionMaxFileStreams) return fail(kTooManyStreams);
        result_.files.append({item.path, name, size, opened.modified_ms, opened.identity_json, id});
        result_.manifest.files.append({id, size, name, item.parent_id});
        metadata_ += compact_size(
            {{"child_id", id}, {"parent_id", item.parent_id}, {"file_name", name}, {"size", QString::number(size)}});
        source.close();
        return metadata_fits();
    }

    const std::function<bool()>& cancelled_;
    const RelaySelectionScanSeams& seams_;
    RelaySelectionScanResult result_;
    std::vector<InspectedUploadSource> stack_;
    qint64 metadata_ = kMetadataBaseBytes;
    qint64 total_size_ = 0;
    int streams_ = 0;
};

} // namespace

RelaySelectionScanResult scan_relay_selection(const QStringList& paths, const std::function<bool()>& cancelled,
                                              const RelaySelectionScanSeams& seams) {
    return Scan(cancelled, seams).run(paths);
}

} // namespace zorvan::native
