#include "desktop_client/relay/relay_bundle_local_state_seal.h"

#include "desktop_client/relay/relay_bundle_link.h"

#include <QJsonDocument>

namespace zorvan::desktop::relay {

namespace {

constexpr const char* kLocalStateLabel = "zorvanta-relay-bundle-local-state-v1";

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

} // namespace

QByteArray relay_bundle_local_state_associated_data(const QString& bundle_id, RelayTransferDirection direction) {
    if (!is_relay_bundle_uuid(bundle_id)) return {};
    QByteArray data(kLocalStateLabel);
    data += '\0';
    data += bundle_id.toUtf8();
    data += '\0';
    data += relay_direction_name(direction).toUtf8();
    return data;
}

QByteArray seal_relay_bundle_local_state(const QJsonObject& state, const QByteArray& state_key,
                                         const QString& bundle_id, RelayTransferDirection direction) {
    const QByteArray associated_data = relay_bundle_local_state_associated_data(bundle_id, direction);
    if (!relay_crypto_ready() || state_key.size() != kRelayBundleKeyBytes || associated_data.isEmpty()) return {};
    const QByteArray json = compact(state);
    if (json.isEmpty() || json.size() > kRelayBundleLocalStateMaxBytes) return {};
    const QJsonDocument back = QJsonDocument::fromJson(json);
    if (!back.isObject() || back.object() != state) return {};
    return relay_bundle_seal(json, state_key, associated_data);
}

std::optional<QJsonObject> open_relay_bundle_local_state(const QByteArray& sealed, const QByteArray& state_key,
                                                         const QString& bundle_id, RelayTransferDirection direction) {
    const QByteArray associated_data = relay_bundle_local_state_associated_data(bundle_id, direction);
    const qsizetype plain_size = sealed.size() - kRelaySealedOverheadBytes;
    if (!relay_crypto_ready() || state_key.size() != kRelayBundleKeyBytes || associated_data.isEmpty() ||
        plain_size < 0 || plain_size > kRelayBundleLocalStateMaxBytes) {
        return std::nullopt;
    }
    bool ok = false;
    const QByteArray plain = relay_bundle_open(sealed, state_key, associated_data, &ok);
    if (!ok) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(plain, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    if (compact(document.object()) != plain) return std::nullopt;
    return document.object();
}

std::uint32_t count_nonempty_relay_bundle_children(const RelayBundleLocalState& state) {
    std::uint32_t count = 0;
    for (const RelayBundleLocalChild& child : state.children) count += child.size > 0 ? 1 : 0;
    return count;
}

bool is_relay_direction_name(const QString& text) {
    const QString name = text.trimmed().toLower();
    return name == QLatin1String("send") || name == QLatin1String("receive");
}

bool is_relay_transfer_state_name(const QString& text) {
    return relay_transfer_state_from_name(text).has_value();
}

QByteArray relay_bundle_state_label(const QString& child_id, std::int64_t size, RelayBundleChildMarkerKind kind) {
    return relay_bundle_state_label(child_id, size, static_cast<int>(kind));
}

QByteArray relay_bundle_state_label(const QString& child_id, std::int64_t size, int kind) {
    if (child_id.trimmed().isEmpty() || size < 0 || (kind != 1 && kind != 2)) return {};
    return child_id.toUtf8() + ':' + QByteArray::number(static_cast<qlonglong>(size)) +
           (kind == 1 ? QByteArray(":prepared") : QByteArray(":committed"));
}

int classify_relay_bundle_child_marker(const QByteArray& marker, const QString& child_id, std::int64_t size) {
    const QByteArray prepared = relay_bundle_state_label(child_id, size, 1);
    if (!prepared.isEmpty() && marker == prepared) return 1;
    const QByteArray committed = relay_bundle_state_label(child_id, size, 2);
    if (!committed.isEmpty() && marker == committed) return 2;
    return 0;
}

RelayBundleChildPlacement decide_relay_bundle_child_placement(const QByteArray& marker, const QString& child_id,
                                                              std::int64_t size, bool final_matches,
                                                              bool final_exists, bool partial_exists) {
    using P = RelayBundleChildPlacement;
    switch (classify_relay_bundle_child_marker(marker, child_id, size)) {
    case 1:
        if (final_matches && !partial_exists) return P::prepared_in_place;
        if (final_exists) return P::conflict;
        if (partial_exists) return P::absent;
        return size != 0 ? P::conflict : P::absent;
    case 2:
        return final_matches && !partial_exists ? P::committed_in_place : P::conflict;
    default:
        return !marker.isEmpty() || final_exists ? P::conflict : P::absent;
    }
}

} // namespace zorvan::desktop::relay
