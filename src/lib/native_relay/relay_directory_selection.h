#pragma once

// The scan that turns the files and folders picked for a relay send into a bundle manifest and one
// file snapshot per file. It never follows a link, holds the directories it walks, checks that
// nothing it looked at was swapped underneath it, enforces the bundle limits and reports every item
// it left out with a short reason. Runs on one worker thread; nothing survives between calls.

#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_types.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace zorvan::native {

inline constexpr int kRelaySelectionMaxDirectoryDepth = 128;
inline constexpr int kRelaySelectionMaxFileStreams = 10000;
inline constexpr qint64 kRelaySelectionMaxMetadataBytes = 1048576;

struct RelaySelectionScanResult {
    bool ok = false;
    desktop::relay::RelayBundleManifest manifest{2, {}, {}};
    QList<desktop::relay::RelayFileSnapshot> files;
    QStringList warnings;
    QString error;
};

// Points between the scan's steps where a test may change the disk underneath it.
enum class RelaySelectionScanStep {
    item_inspected,    // an item was looked up by path, before it is opened
    directory_listed,  // a directory was listed, before its identity is checked again
};

struct RelaySelectionScanSeams {
    std::function<void(RelaySelectionScanStep step, const QString& path)> between_steps;
};

// `cancelled` may be empty (never cancel); it is asked before each item and after each listed entry.
RelaySelectionScanResult scan_relay_selection(const QStringList& paths, const std::function<bool()>& cancelled,
                                              const RelaySelectionScanSeams& seams = {});

} // namespace zorvan::native
