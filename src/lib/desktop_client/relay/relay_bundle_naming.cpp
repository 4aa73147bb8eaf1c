#include "desktop_client/relay/relay_bundle_naming.h"

#include "desktop_client/relay/relay_file_names.h"

#include <QSet>

namespace zorvan::desktop::relay {

namespace {

constexpr int kFirstCollisionNumber = 2;

QString folded(const QString& name) { return name.toCaseFolded(); }

std::optional<RelayBundleManifest> rewritten(const RelayBundleManifest& manifest) {
    return parse_relay_bundle_manifest(relay_bundle_manifest_to_json(manifest));
}

} // namespace

RelayBundleFileNamePlan plan_relay_bundle_file_names(const RelayBundleManifest& manifest) {
    RelayBundleFileNamePlan plan;
    const auto checked = rewritten(manifest);
    if (!checked || checked->version != 1) {
        plan.error = QStringLiteral("Bundle manifest is invalid.");
        return plan;
    }
    QSet<QString> taken;
    for (const RelayBundleManifestFile& file : checked->files) {
        const QString base = validate_relay_file_name(file.file_name).value_or(file.file_name);
        QString candidate = base;
        for (int number = kFirstCollisionNumber; taken.contains(folded(candidate)); ++number) {
            candidate = relay_collision_file_name(base, number);
            if (candidate.toUtf8().size() > kRelayFileNameMaxUtf8Bytes || !validate_relay_file_name(candidate)) {
                plan.names.clear();
                plan.error = QStringLiteral("Bundle file name cannot be safely stored.");
                return plan;
            }
        }
        taken.insert(folded(candidate));
        plan.names.append(candidate);
    }
    plan.ok = true;
    return plan;
}

RelayBundleLayoutPlan plan_relay_bundle_layout(const RelayBundleManifest& manifest, const QStringList& root_names) {
    RelayBundleLayoutPlan plan;
    const auto checked = rewritten(manifest);
    if (!checked) {
        plan.error = QStringLiteral("Directory transfer metadata is invalid.");
        return plan;
    }
    QHash<QString, QSet<QString>> taken;
    for (const QString& name : root_names) taken[QString()].insert(folded(name.normalized(QString::NormalizationForm_C)));
    const bool sanitise = checked->version == 2;
    const auto local_name = [&](const QString& parent_id, const QString& raw) {
        const QString base = sanitise ? sanitize_relay_file_name(raw) : raw.normalized(QString::NormalizationForm_C);
        QSet<QString>& names = taken[parent_id];
        QString candidate = base;
        for (int number = kFirstCollisionNumber; names.contains(folded(candidate)); ++number) {
            candidate = relay_collision_file_name(base, number);
        }
        names.insert(folded(candidate));
        return candidate;
    };
    QHash<QString, QString> name_of;
    QHash<QString, QString> parent_of;
    for (const RelayBundleManifestDirectory& directory : checked->directories) {
        name_of.insert(directory.directory_id, local_name(directory.parent_id, directory.name));
        parent_of.insert(directory.directory_id, directory.parent_id);
    }
    for (const RelayBundleManifestDirectory& directory : checked->directories) {
        QStringList parts;
        // The reader refused cycles and deep chains, so this walk ends.
        for (QString id = directory.directory_id; !id.isEmpty(); id = parent_of.value(id)) parts.prepend(name_of.value(id));
        plan.directory_paths.insert(directory.directory_id, parts.join(QLatin1Char('/')));
    }
    for (const RelayBundleManifestFile& file : checked->files) {
        const QString name = local_name(file.parent_id, file.file_name);
        const auto folder = plan.directory_paths.constFind(file.parent_id);
        plan.file_paths.append(folder == plan.directory_paths.cend() ? name : *folder + QLatin1Char('/') + name);
    }
    plan.ok = true;
    return plan;
}

} // namespace zorvan::desktop::relay
