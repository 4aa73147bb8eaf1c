#pragma once

// The folders a received bundle needs under the destination the user chose. Creating them records,
// for the root and every folder made, its ownership identity; the record travels with the transfer
// and is later used to check that the destination is still the same before files are placed, and to
// remove exactly the folders this transfer made while they are unchanged and empty. A folder that
// was replaced, moved or filled by someone else is never deleted. Functions only; no state between
// calls, safe on any worker thread.

#include "desktop_client/relay/relay_bundle_manifest.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace zorvan::native {

inline constexpr char kRelayDestinationUnverifiable[] = "Could not verify the selected destination folder.";
inline constexpr char kRelayDestinationChanged[] = "The transfer destination changed. Its contents were preserved.";
inline constexpr char kRelayDestinationFolderChanged[] = "A transfer folder changed. Its contents were preserved.";
inline constexpr char kRelayDestinationCreateFailed[] =
    "Could not create a new transfer folder. Select the destination again.";
inline constexpr char kRelayDestinationNotDurable[] = "Could not durably save the transfer folder.";

struct RelayDirectoryDestinationResult {
    bool ok = false;
    // The target of every file of the bundle, in the layout plan's order.
    QStringList file_paths;
    // {"directories": [{directory_id, identity, keep_empty, path}...], "root_identity", "root_path"};
    // filled as far as creation got, also when it failed.
    QJsonObject record;
    QString error;
};

RelayDirectoryDestinationResult create_relay_directory_destination(
    const desktop::relay::RelayBundleManifest& manifest, const QString& root_path);

// Checks the root and the recorded folders that lead to `target`; an empty target checks them all.
bool verify_relay_directory_destination(const QJsonObject& record, QString* error, const QString& target = {});

// Removes the recorded folders that are unchanged and empty, children first; with `honour_keep_empty`
// the folders the bundle itself holds empty stay. True when nothing went wrong.
bool remove_relay_directory_destination(const QJsonObject& record, bool honour_keep_empty, QString* error);

namespace relay_directory_destination_platform {

// Makes `name` inside `parent` through held folder handles; fails when anything is already there.
bool create_new_directory(const QString& parent, const QString& name);
// False only when nothing (not even a link) is at the path.
bool entry_present(const QString& path);

} // namespace relay_directory_destination_platform

} // namespace zorvan::native
