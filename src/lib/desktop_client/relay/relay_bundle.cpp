#include "desktop_client/relay/relay_bundle.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <limits>

namespace zorvan::desktop::relay {

namespace {

constexpr std::int32_t kMaxConcurrentRelayStreams = 256;

std::optional<std::int32_t> json_whole_int(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double number = value.toDouble();
    if (number != static_cast<double>(static_cast<std::int64_t>(number)) || number < -2147483648.0 ||
        number > 2147483647.0) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(number);
}

std::optional<RelayTransferState> state_value(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return relay_transfer_state_from_name(value.toString());
}

std::optional<std::int64_t> non_negative_decimal(const QJsonValue& value) {
    const auto parsed = parse_canonical_decimal_int64(value);
    if (!parsed || *parsed < 0) return std::nullopt;
    return parsed;
}

std::optional<RelayBundleLocalChild> parse_child(const QJsonValue& value, int index, QSet<QString>& seen_ids) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    RelayBundleLocalChild child;
    const QJsonValue ordinal = object.value(QLatin1String("ordinal"));
    const auto ordinal_value = ordinal.isUndefined() ? std::optional<std::int32_t>(-1) : json_whole_int(ordinal);
    if (!ordinal_value || *ordinal_value != index) return std::nullopt;
    child.ordinal = *ordinal_value;
    const QJsonValue child_id = object.value(QLatin1String("child_id"));
    if (!child_id.isString() || !is_relay_bundle_uuid(child_id.toString()) || seen_ids.contains(child_id.toString())) {
        return std::nullopt;
    }
    child.child_id = child_id.toString();
    seen_ids.insert(child.child_id);
    const auto size = non_negative_decimal(object.value(QLatin1String("size")));
    if (!size) return std::nullopt;
    child.size = *size;
    const auto transferred = non_negative_decimal(object.value(QLatin1String("bytes_transferred")));
    if (!transferred || *transferred > child.size) return std::nullopt;
    child.bytes_transferred = *transferred;
    // Keys without a rule of their own read as text, empty when missing.
    child.attempt_id = object.value(QLatin1String("attempt_id")).toString();
    const auto state = state_value(object.value(QLatin1String("state")));
    if (!state) return std::nullopt;
    child.state = *state;
    child.transfer_url = object.value(QLatin1String("transfer_url")).toString().trimmed();
    for (const auto& [key, field] : {std::pair{"encrypted_staked_chunk_index", &child.encrypted_staked_chunk_index},
                                     std::pair{"encrypted_next_frame_index", &child.encrypted_next_frame_index}}) {
        const QJsonValue index_value = object.value(QLatin1String(key));
        if (index_value.isUndefined()) continue;
        const auto parsed = non_negative_decimal(index_value);
        if (!parsed) return std::nullopt;
        *field = *parsed;
    }
    child.checkpoint_tag = object.value(QLatin1String("checkpoint_tag")).toString();
    child.profile_tag = object.value(QLatin1String("profile_tag")).toString();
    const QJsonValue accepted = object.value(QLatin1String("upload_init_accepted"));
    if (!accepted.isUndefined()) {
        if (!accepted.isBool()) return std::nullopt;
        child.upload_init_accepted = accepted.toBool();
    }
    return child;
}

} // namespace

bool is_relay_bundle_uuid(const QString& text) {
    static const QRegularExpression kPattern(QStringLiteral(
        "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[89ABab][0-9A-Fa-f]{3}-[0-9A-Fa-f]{12}$"));
    return kPattern.match(text).hasMatch();
}

std::optional<std::int64_t> parse_canonical_decimal_int64(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    const QString text = value.toString();
    bool ok = false;
    const qlonglong parsed = text.toLongLong(&ok, 10);
    if (!ok || QString::number(parsed) != text) return std::nullopt;
    return parsed;
}

std::optional<RelayBundleLocalState> parse_relay_bundle_local_state(const QJsonObject& object) {
    RelayBundleLocalState state;
    const auto schema = json_whole_int(object.value(QLatin1String("schema_version")));
    if (!schema || (*schema != 1 && *schema != 2)) return std::nullopt;
    state.schema_version = *schema;
    const QJsonValue bundle_id = object.value(QLatin1String("bundle_id"));
    if (!bundle_id.isString() || !is_relay_bundle_uuid(bundle_id.toString().trimmed())) return std::nullopt;
    state.bundle_id = bundle_id.toString().trimmed();
    state.workspace_id = object.value(QLatin1String("workspace_id")).toString().trimmed();
    const auto total = non_negative_decimal(object.value(QLatin1String("total_size")));
    if (!total) return std::nullopt;
    state.total_size = *total;
    const auto streams = json_whole_int(object.value(QLatin1String("max_concurrent_relay_streams")));
    if (!streams || *streams < 1 || *streams > kMaxConcurrentRelayStreams) return std::nullopt;
    state.max_concurrent_relay_streams = *streams;
    const QJsonValue direction = object.value(QLatin1String("direction"));
    if (!direction.isString()) return std::nullopt;
    const QString direction_name = direction.toString().trimmed();
    if (direction_name.compare(QLatin1String("send"), Qt::CaseInsensitive) == 0) {
        state.direction = RelayTransferDirection::send;
    } else if (direction_name.compare(QLatin1String("receive"), Qt::CaseInsensitive) == 0) {
        state.direction = RelayTransferDirection::receive;
    } else {
        return std::nullopt;
    }
    const auto bundle_state = state_value(object.value(QLatin1String("state")));
    if (!bundle_state) return std::nullopt;
    state.state = *bundle_state;
    const QJsonValue children = object.value(QLatin1String("children"));
    if (!children.isArray()) return std::nullopt;
    const QJsonArray array = children.toArray();
    if (array.isEmpty() && !(state.schema_version == 2 && state.total_size == 0)) return std::nullopt;
    QSet<QString> seen_ids;
    std::int64_t sum = 0;
    for (int i = 0; i < array.size(); ++i) {
        auto child = parse_child(array.at(i), i, seen_ids);
        if (!child || child->size > std::numeric_limits<std::int64_t>::max() - sum) return std::nullopt;
        sum += child->size;
        state.children.push_back(std::move(*child));
    }
    if (sum != state.total_size) return std::nullopt;
    return state;
}

QJsonObject relay_bundle_local_state_to_json(const RelayBundleLocalState& state) {
    QJsonObject object;
    object.insert(QStringLiteral("schema_version"), state.schema_version);
    object.insert(QStringLiteral("bundle_id"), state.bundle_id);
    object.insert(QStringLiteral("workspace_id"), state.workspace_id);
    object.insert(QStringLiteral("total_size"), QString::number(state.total_size));
    object.insert(QStringLiteral("max_concurrent_relay_streams"), std::max(1, state.max_concurrent_relay_streams));
    object.insert(QStringLiteral("direction"), relay_direction_name(state.direction));
    object.insert(QStringLiteral("state"), relay_transfer_state_name(state.state));
    QJsonArray children;
    for (const RelayBundleLocalChild& child : state.children) {
        QJsonObject c;
        c.insert(QStringLiteral("ordinal"), child.ordinal);
        c.insert(QStringLiteral("child_id"), child.child_id);
        c.insert(QStringLiteral("size"), QString::number(child.size));
        c.insert(QStringLiteral("bytes_transferred"), QString::number(child.bytes_transferred));
        c.insert(QStringLiteral("attempt_id"), child.attempt_id);
        c.insert(QStringLiteral("state"), relay_transfer_state_name(child.state));
        c.insert(QStringLiteral("transfer_url"), child.transfer_url);
        c.insert(QStringLiteral("encrypted_staked_chunk_index"), QString::number(child.encrypted_staked_chunk_index));
        c.insert(QStringLiteral("encrypted_next_frame_index"), QString::number(child.encrypted_next_frame_index));
        c.insert(QStringLiteral("checkpoint_tag"), child.checkpoint_tag);
        c.insert(QStringLiteral("profile_tag"), child.profile_tag);
        if (child.upload_init_accepted) c.insert(QStringLiteral("upload_init_accepted"), *child.upload_init_accepted);
        children.append(c);
    }
    object.insert(QStringLiteral("children"), children);
    return object;
}

} // namespace zorvan::desktop::relay
