#include "native_relay/relay_bundle_preparation.h"

#include "desktop_client/relay/relay_bundle_link.h"
#include "desktop_client/relay/relay_bundle_manifest.h"

#include <QJsonArray>

#include <limits>

namespace zorvan::native {

namespace {

using desktop::relay::RelayBundleLocalState;
using desktop::relay::RelayBundleManifest;
using desktop::relay::RelayFileSnapshot;
namespace relay = desktop::relay;

constexpr int kPreparedRecordVersion = 1;

RelayBundlePreparation failure(const QString& error) {
    RelayBundlePreparation result;
    result.error = error;
    return result;
}

const QString kIncomplete = QStringLiteral("Relay bundle metadata is incomplete.");
const QString kChildInvalid = QStringLiteral("Relay bundle child metadata is invalid.");
const QString kInventoryChanged = QStringLiteral("The selected folder inventory changed. Select it again.");
const QString kCredentials = QStringLiteral("Could not prepare Relay bundle credentials.");
const QString kSizeChanged = QStringLiteral("Relay bundle size changed. Select the files again.");

} // namespace

RelayBundlePreparation prepare_relay_bundle_send(const RelayBundleLocalState& state,
                                                 const QList<RelayFileSnapshot>& sources,
                                                 const RelayBundleSourceCheck& source_check,
                                                 const QJsonObject& tree_manifest) {
    const bool folder_selection = !tree_manifest.isEmpty();
    std::optional<RelayBundleManifest> tree;
    if (folder_selection) tree = relay::parse_relay_bundle_manifest(tree_manifest);
    const bool tree_fits = !folder_selection || (tree && tree->version == 2 && tree->files.size() == sources.size());
    if (state.bundle_id.isEmpty() || (sources.isEmpty() && !tree) || !tree_fits ||
        static_cast<qsizetype>(state.children.size()) != sources.size() || !source_check) {
        return failure(kIncomplete);
    }
    RelayBundleManifest output;
    output.version = folder_selection ? 2 : 1;
    if (folder_selection) output.directories = tree->directories;
    QJsonArray source_array;
    QJsonArray grants;
    std::int64_t total = 0;
    for (qsizetype i = 0; i < sources.size(); ++i) {
        RelayFileSnapshot source = sources.at(i);
        QString error;
        if (!source_check(&source, &error)) return failure(error);
        const relay::RelayBundleLocalChild& child = state.children.at(static_cast<std::size_t>(i));
        if (child.ordinal != i || child.child_id.isEmpty() || child.size != source.size) return failure(kChildInvalid);
        if (folder_selection) {
            const relay::RelayBundleManifestFile& listed = tree->files.at(i);
            if (listed.size != source.size || listed.file_name != source.display_name) return failure(kInventoryChanged);
        }
        output.files.append({child.child_id, source.size, source.display_name,
                             folder_selection ? tree->files.at(i).parent_id : QString()});
        source_array.append(relay::relay_file_snapshot_to_json(source));
        const QByteArray grant = relay::generate_relay_bundle_key();
        if (grant.size() != relay::kRelayBundleKeyBytes || source.size < 0 ||
            source.size > std::numeric_limits<std::int64_t>::max() - total) {
            return failure(kCredentials);
        }
        grants.append(relay::base64url_encode(grant));
        total += source.size;
    }
    if (total != state.total_size) return failure(kSizeChanged);
    const QByteArray key = relay::generate_relay_bundle_key();
    const QString locator = relay::generate_relay_bundle_locator();
    const QByteArray finalize = relay::derive_relay_bundle_finalize_capability(key);
    const QByteArray cancel = relay::derive_relay_bundle_cancel_capability(key);
    const QByteArray ciphertext = relay::seal_relay_bundle_manifest(output, key, locator);
    if (key.size() != relay::kRelayBundleKeyBytes || finalize.size() != relay::kRelayBundleKeyBytes ||
        cancel.size() != relay::kRelayBundleKeyBytes || locator.isEmpty() || ciphertext.isEmpty()) {
        return failure(kCredentials);
    }
    RelayBundlePreparation result;
    result.ok = true;
    result.prepared = QJsonObject{{"cancel_capability", relay::base64url_encode(cancel)},
                                  {"finalize_capability", relay::base64url_encode(finalize)},
                                  {"job_key", relay::base64url_encode(key)},
                                  {"locator", locator},
                                  {"manifest_ciphertext", relay::base64url_encode(ciphertext)},
                                  {"manifest_version", output.version},
                                  {"sources", source_array},
                                  {"uploader_grants", grants},
                                  {"version", kPreparedRecordVersion}};
    return result;
}

QString relay_bundle_id_of_payload(const QJsonObject& payload) {
    const QString parent = payload.value(QLatin1String("bundle_parent_transfer_id")).toString().trimmed();
    const auto state = relay::parse_relay_bundle_local_state(payload.value(QLatin1String("bundle_safe_state")).toObject());
    if (!state || (!parent.isEmpty() && parent != state->bundle_id)) return {};
    return state->bundle_id;
}

bool payload_belongs_to_bundle(const QJsonObject& payload, const QString& first_id, const QString& second_id) {
    const QString id = relay_bundle_id_of_payload(payload);
    return !id.isEmpty() && id == first_id && id == second_id;
}

RelayBundleLocalState resume_paused_bundle_children(RelayBundleLocalState state) {
    for (relay::RelayBundleLocalChild& child : state.children) {
        if (child.state == relay::RelayTransferState::paused) child.state = relay::RelayTransferState::queued;
    }
    return state;
}

void move_string_to_end(QStringList& list, const QString& text) {
    if (text.isEmpty()) return;
    list.removeAll(text);
    list.append(text);
}

QStringList merge_string_lists(const QStringList& first, const QStringList& second) {
    QStringList merged = first;
    for (const QString& text : second) {
        if (!text.isEmpty() && !merged.contains(text)) merged.append(text);
    }
    return merged;
}

} // namespace zorvan::native
