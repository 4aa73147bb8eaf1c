#pragma once

// Local names of a received bundle's files and folders, decided before anything is written: names
// that repeat (in any letter case) get collision numbers, unstorable version 2 names are sanitised.
// Pure functions of the manifest.

#include "desktop_client/relay/relay_bundle_manifest.h"

#include <QHash>
#include <QString>
#include <QStringList>

namespace zorvan::desktop::relay {

struct RelayBundleFileNamePlan {
    bool ok = false;
    QStringList names;
    QString error;
};

struct RelayBundleLayoutPlan {
    bool ok = false;
    QHash<QString, QString> directory_paths; // directory_id -> path below the destination root
    QStringList file_paths;
    QString error;
};

// Flat plan of a version 1 manifest.
RelayBundleFileNamePlan plan_relay_bundle_file_names(const RelayBundleManifest& manifest);
// Layout of any manifest; `root_names` already exist in the destination root and are avoided.
RelayBundleLayoutPlan plan_relay_bundle_layout(const RelayBundleManifest& manifest, const QStringList& root_names);

} // namespace zorvan::desktop::relay
