#pragma once

// Preparation of a relay bundle send, once, when the relay queue admits it: the selected sources are
// checked against the bundle's local state (and a folder selection's tree manifest), all key
// material is drawn, and the manifest is built and sealed. Also the small payload and list helpers
// the relay queue uses around bundles. No state; nothing is written anywhere.

#include "desktop_client/relay/relay_bundle.h"
#include "desktop_client/relay/relay_types.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace zorvan::native {

struct RelayBundlePreparation {
    bool ok = false;
    QJsonObject prepared; // holds the bundle key as "job_key"; it goes nowhere else
    QString error;
};

// Answers whether the source is still the file the user selected; it may update the snapshot.
using RelayBundleSourceCheck = std::function<bool(desktop::relay::RelayFileSnapshot* source, QString* error)>;

// `tree_manifest` is the folder selection's manifest JSON, or empty for a plain selection of files.
RelayBundlePreparation prepare_relay_bundle_send(const desktop::relay::RelayBundleLocalState& state,
                                                 const QList<desktop::relay::RelayFileSnapshot>& sources,
                                                 const RelayBundleSourceCheck& source_check,
                                                 const QJsonObject& tree_manifest);

// The bundle id of a queue payload ("bundle_safe_state" and "bundle_parent_transfer_id"), or empty.
QString relay_bundle_id_of_payload(const QJsonObject& payload);
bool payload_belongs_to_bundle(const QJsonObject& payload, const QString& first_id, const QString& second_id);
desktop::relay::RelayBundleLocalState resume_paused_bundle_children(desktop::relay::RelayBundleLocalState state);

void move_string_to_end(QStringList& list, const QString& text);
QStringList merge_string_lists(const QStringList& first, const QStringList& second);

} // namespace zorvan::native
