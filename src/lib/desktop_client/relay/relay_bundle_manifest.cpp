#include "desktop_client/relay/relay_bundle_manifest.h"

#include "desktop_client/relay/relay_file_names.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <limits>

namespace zorvan::desktop::relay {

namespace {

constexpr const char* kManifestLabel = "zorvanta-relay-bundle-manifest-v1";

int json_version(const QJsonValue& value) {
    if (!value.isDouble()) return 0;
    const double number = value.toDouble();
    if (number != 1.0 && number != 2.0) return 0;
    return static_cast<int>(number);
}

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

bool parents_are_sound(const QHash<QString, QString>& parent_of) {
    for (auto it = parent_of.cbegin(); it != parent_of.cend(); ++it) {
        QSet<QString> seen{it.key()};
        QString parent = it.value();
        int ancestors = 0;
        while (!parent.isEmpty()) {
            if (!parent_of.contains(parent) || seen.contains(parent)) return false;
            if (ancestors == kRelayBundleManifestMaxAncestors) return false;
            seen.insert(parent);
            ++ancestors;
            parent = parent_of.value(parent);
        }
    }
    return true;
}

} // namespace

QJsonObject relay_bundle_manifest_to_json(const RelayBundleManifest& manifest) {
    const bool tree = manifest.version == 2;
    QJsonArray files;
    for (const RelayBundleManifestFile& file : manifest.files) {
        QJsonObject object{{QStringLiteral("child_id"), file.child_id},
                           {QStringLiteral("size"), QString::number(file.size)},
                           {QStringLiteral("file_name"), file.file_name}};
        if (tree) object.insert(QStringLiteral("parent_id"), file.parent_id);
        files.append(object);
    }
    QJsonObject out{{QStringLiteral("version"), manifest.version}, {QStringLiteral("files"), files}};
    if (tree) {
        QJsonArray directories;
        for (const RelayBundleManifestDirectory& directory : manifest.directories) {
            directories.append(QJsonObject{{QStringLiteral("directory_id"), directory.directory_id},
                                           {QStringLiteral("parent_id"), directory.parent_id},
                                           {QStringLiteral("name"), directory.name}});
        }
        out.insert(QStringLiteral("directories"), directories);
    }
    return out;
}

std::optional<RelayBundleManifest> parse_relay_bundle_manifest(const QJsonObject& object) {
    RelayBundleManifest manifest;
    manifest.version = json_version(object.value(QLatin1String("version")));
    if (manifest.version == 0) return std::nullopt;
    const QJsonValue files_value = object.value(QLatin1String("files"));
    if (!files_value.isArray()) return std::nullopt;
    if (compact(object).size() > kRelayBundleManifestMaxBytes) return std::nullopt;
    const QJsonArray files = files_value.toArray();
    const bool tree = manifest.version == 2;
    QHash<QString, QString> parent_of;
    if (!tree) {
        if (files.isEmpty()) return std::nullopt;
    } else {
        const QJsonValue directories_value = object.value(QLatin1String("directories"));
        if (!directories_value.isArray()) return std::nullopt;
        const QJsonArray directories = directories_value.toArray();
        for (const QJsonValue& entry : directories) {
            const QJsonObject d = entry.toObject();
            const QJsonValue id = d.value(QLatin1String("directory_id"));
            if (!id.isString() || !is_relay_bundle_uuid(id.toString()) || parent_of.contains(id.toString())) {
                return std::nullopt;
            }
            const QJsonValue parent = d.value(QLatin1String("parent_id"));
            const QJsonValue name = d.value(QLatin1String("name"));
            if (!parent.isString() || !name.isString() || !is_acceptable_relay_entry_name(name.toString())) {
                return std::nullopt;
            }
            parent_of.insert(id.toString(), parent.toString());
            manifest.directories.append({id.toString(), parent.toString(), name.toString()});
        }
        if (directories.isEmpty() && files.isEmpty()) return std::nullopt;
        if (!parents_are_sound(parent_of)) return std::nullopt;
    }
    QSet<QString> child_ids;
    std::int64_t sum = 0;
    for (const QJsonValue& entry : files) {
        if (!entry.isObject()) return std::nullopt;
        const QJsonObject f = entry.toObject();
        const QJsonValue child_id = f.value(QLatin1String("child_id"));
        if (!child_id.isString() || !is_relay_bundle_uuid(child_id.toString()) ||
            child_ids.contains(child_id.toString()) || parent_of.contains(child_id.toString())) {
            return std::nullopt;
        }
        const auto size = parse_canonical_decimal_int64(f.value(QLatin1String("size")));
        if (!size || *size < 0) return std::nullopt;
        const QJsonValue name = f.value(QLatin1String("file_name"));
        RelayBundleManifestFile file{child_id.toString(), *size, name.toString(), {}};
        if (!tree) {
            if (!name.isString() || !validate_relay_file_name(name.toString())) return std::nullopt;
            file.parent_id = f.value(QLatin1String("parent_id")).toString();
        } else {
            const QJsonValue parent = f.value(QLatin1String("parent_id"));
            if (!name.isString() || !is_acceptable_relay_entry_name(name.toString()) || !parent.isString() ||
                (!parent.toString().isEmpty() && !parent_of.contains(parent.toString()))) {
                return std::nullopt;
            }
            file.parent_id = parent.toString();
        }
        if (*size > std::numeric_limits<std::int64_t>::max() - sum) return std::nullopt;
        sum += *size;
        child_ids.insert(file.child_id);
        manifest.files.append(file);
    }
    return manifest;
}

QByteArray relay_bundle_manifest_associated_data(const QString& locator) {
    QByteArray data(kManifestLabel);
    data += '\0';
    data += locator.toUtf8();
    return data;
}

QByteArray seal_relay_bundle_manifest(const RelayBundleManifest& manifest, const QByteArray& bundle_key,
                                      const QString& locator) {
    if (!relay_crypto_ready() || !is_valid_relay_bundle_locator(locator)) return {};
    const auto checked = parse_relay_bundle_manifest(relay_bundle_manifest_to_json(manifest));
    if (!checked) return {};
    const QByteArray json = compact(relay_bundle_manifest_to_json(*checked));
    if (json.isEmpty() || json.size() > kRelayBundleManifestMaxBytes) return {};
    const QByteArray key = derive_relay_bundle_manifest_key(bundle_key);
    if (key.size() != kRelayBundleKeyBytes) return {};
    return relay_bundle_seal(json, key, relay_bundle_manifest_associated_data(locator));
}

std::optional<RelayBundleManifest> open_relay_bundle_manifest(const QByteArray& sealed, const QByteArray& bundle_key,
                                                              const QString& locator, int highest_version) {
    const qsizetype plain_size = sealed.size() - kRelaySealedOverheadBytes;
    if (!relay_crypto_ready() || !is_valid_relay_bundle_locator(locator) || plain_size < 0 ||
        plain_size > kRelayBundleManifestMaxBytes) {
        return std::nullopt;
    }
    const QByteArray key = derive_relay_bundle_manifest_key(bundle_key);
    if (key.size() != kRelayBundleKeyBytes) return std::nullopt;
    bool ok = false;
    const QByteArray plain = relay_bundle_open(sealed, key, relay_bundle_manifest_associated_data(locator), &ok);
    if (!ok || plain.size() != plain_size) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(plain, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    auto manifest = parse_relay_bundle_manifest(document.object());
    if (!manifest || manifest->version > highest_version) return std::nullopt;
    return manifest;
}

std::optional<RelayBundleManifest> open_relay_bundle_manifest_for_link(const QByteArray& sealed,
                                                                       const RelayBundleLink& link) {
    if (!link.valid || (link.version != 1 && link.version != 2)) return std::nullopt;
    auto manifest = open_relay_bundle_manifest(sealed, link.key, link.locator, link.version);
    if (!manifest || manifest->version != link.version) return std::nullopt;
    return manifest;
}

} // namespace zorvan::desktop::relay
