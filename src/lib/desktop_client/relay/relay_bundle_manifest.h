#pragma once

// The manifest of a relay bundle: its files (each with the child transfer that moves it) and, from
// version 2 on, the folder tree that holds them. The same reader checks the folder tree of a relay
// send request and of a cloud download, so its rules are the rules for any relay tree manifest.

#include "desktop_client/relay/relay_bundle_link.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace zorvan::desktop::relay {

inline constexpr qsizetype kRelayBundleManifestMaxBytes = 1048576;
inline constexpr int kRelayBundleManifestMaxAncestors = 128;

struct RelayBundleManifestFile {
    QString child_id;
    std::int64_t size = 0;
    QString file_name;
    QString parent_id;
};

struct RelayBundleManifestDirectory {
    QString directory_id;
    QString parent_id;
    QString name;
};

struct RelayBundleManifest {
    std::int32_t version = 1;
    QList<RelayBundleManifestFile> files;
    QList<RelayBundleManifestDirectory> directories;
};

// Writes what the record holds without checking it.
QJsonObject relay_bundle_manifest_to_json(const RelayBundleManifest& manifest);
std::optional<RelayBundleManifest> parse_relay_bundle_manifest(const QJsonObject& object);
QByteArray relay_bundle_manifest_associated_data(const QString& locator);

QByteArray seal_relay_bundle_manifest(const RelayBundleManifest& manifest, const QByteArray& bundle_key,
                                      const QString& locator);
std::optional<RelayBundleManifest> open_relay_bundle_manifest(const QByteArray& sealed, const QByteArray& bundle_key,
                                                              const QString& locator, int highest_version);
// Accepted only when the manifest's version equals the link's.
std::optional<RelayBundleManifest> open_relay_bundle_manifest_for_link(const QByteArray& sealed,
                                                                       const RelayBundleLink& link);

} // namespace zorvan::desktop::relay
