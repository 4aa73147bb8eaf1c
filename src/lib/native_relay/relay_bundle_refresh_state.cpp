#include "native_relay/relay_bundle_refresh_state.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace zorvan::native {

namespace {

namespace relay = desktop::relay;
using relay::RelayBundleLocalChild;
using relay::RelayBundleLocalState;
using relay::RelayTransferState;

bool is_terminal(RelayTransferState state) {
    return state == RelayTransferState::completed || state == RelayTransferState::failed ||
           state == RelayTransferState::cancelled;
}

RelayBundleLocalChild* find_child(RelayBundleLocalState& state, const QString& child_id) {
    for (RelayBundleLocalChild& child : state.children) {
        if (child.child_id == child_id) return &child;
    }
    return nullptr;
}

std::optional<std::int64_t> integer_of(const QJsonValue& value) {
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (number != static_cast<double>(static_cast<std::int64_t>(number))) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.isString()) {
        bool ok = false;
        const qlonglong parsed = value.toString().toLongLong(&ok, 10);
        if (ok) return parsed;
    }
    return std::nullopt;
}

RelayBundleRefreshResult refresh_failure(const char* message) {
    RelayBundleRefreshResult result;
    result.error = QString::fromLatin1(message);
    return result;
}

constexpr char kRefreshMismatch[] = "Relay bundle refresh did not match this transfer.";
constexpr char kRefreshInvalid[] = "Relay bundle refresh metadata is invalid.";
constexpr char kChildGone[] = "Relay bundle child is no longer available.";

} // namespace

std::optional<RelayBundleLocalState> apply_transfer_state_to_bundle_child(
    const RelayBundleLocalState& state, const QString& child_id, const relay::RelayTransferSnapshot& snapshot) {
    if (snapshot.direction != state.direction) return std::nullopt;
    RelayBundleLocalState updated = state;
    RelayBundleLocalChild* child = find_child(updated, child_id);
    if (child == nullptr) return std::nullopt;
    // A finished child never goes back.
    if (is_terminal(child->state) && !is_terminal(snapshot.state)) return std::nullopt;
    child->state = snapshot.state;
    return updated;
}

std::optional<RelayBundleLocalState> apply_resume_metadata_to_bundle_child(
    const RelayBundleLocalState& state, const QString& child_id, const relay::RelayResumeMetadata& metadata) {
    RelayBundleLocalState updated = state;
    RelayBundleLocalChild* child = find_child(updated, child_id);
    if (child == nullptr) return std::nullopt;
    child->bytes_transferred = std::clamp<std::int64_t>(metadata.staked_offset, 0, std::max<std::int64_t>(child->size, 0));
    child->attempt_id = metadata.encryption_attempt_id;
    child->transfer_url = metadata.transfer_url.toString(QUrl::FullyEncoded);
    child->encrypted_staked_chunk_index = std::max<std::int64_t>(metadata.encrypted_staked_chunk_index, 0);
    child->encrypted_next_frame_index = std::max<std::int64_t>(metadata.encrypted_next_frame_index, 0);
    child->checkpoint_tag = metadata.checkpoint_tag;
    child->profile_tag = metadata.profile_tag;
    child->upload_init_accepted = metadata.upload_init_accepted;
    return updated;
}

bool relay_bundle_sessions_need_refresh(const RelayBundleLocalState& state, const QJsonArray& sessions,
                                        std::int64_t now_seconds) {
    for (const RelayBundleLocalChild& child : state.children) {
        if (child.size == 0 || is_terminal(child.state)) continue;
        const QJsonObject* found = nullptr;
        QJsonObject element;
        for (const QJsonValue& value : sessions) {
            if (value.toObject().value(QLatin1String("child_transfer_id")).toString() == child.child_id) {
                element = value.toObject();
                found = &element;
                break;
            }
        }
        if (found == nullptr) return true;
        const auto expires = integer_of(found->value(QLatin1String("relay_token_expires_at")));
        if (!expires || *expires <= now_seconds + kRelayBundleSessionRefreshMarginSeconds) return true;
    }
    return false;
}

RelayBundleRefreshResult apply_relay_bundle_refresh(const RelayBundleLocalState& state,
                                                    const relay::RelayBundleSession& reply, std::int64_t now_seconds) {
    if (reply.bundle_id != state.bundle_id || reply.parent_transfer_id != state.bundle_id) {
        return refresh_failure(kRefreshMismatch);
    }
    if (!reply.ok || reply.status != QLatin1String("pending") || !reply.transfer_url.isValid() ||
        reply.transfer_url.isEmpty() ||
        static_cast<std::uint32_t>(reply.children.size()) != [&state] {
            std::uint32_t n = 0;
            for (const RelayBundleLocalChild& c : state.children) n += c.size > 0 ? 1 : 0;
            return n;
        }()) {
        return refresh_failure(kRefreshInvalid);
    }
    QHash<std::int32_t, const relay::RelayBundleChildSession*> by_ordinal;
    for (const relay::RelayBundleChildSession& child : reply.children) {
        if (child.ordinal < 0 || by_ordinal.contains(child.ordinal)) return refresh_failure(kRefreshInvalid);
        by_ordinal.insert(child.ordinal, &child);
    }
    RelayBundleRefreshResult result;
    result.state = state;
    QJsonArray sessions;
    for (RelayBundleLocalChild& child : result.state.children) {
        if (child.size != 0) {
            const relay::RelayBundleChildSession* answer = by_ordinal.value(child.ordinal, nullptr);
            if (answer == nullptr || answer->child_transfer_id != child.child_id || answer->file_size != child.size) {
                return refresh_failure(kRefreshInvalid);
            }
            if (answer->status == QLatin1String("delivered")) {
                child.state = RelayTransferState::completed;
                child.bytes_transferred = child.size;
            } else if (answer->status == QLatin1String("pending") && !answer->relay_session_token.isEmpty() &&
                       answer->relay_token_expires_at > now_seconds) {
                sessions.append(QJsonObject{
                    {"child_transfer_id", answer->child_transfer_id},
                    {"relay_session_token", answer->relay_session_token},
                    {"relay_token_expires_at", QString::number(answer->relay_token_expires_at)}});
            } else {
                return refresh_failure(kChildGone);
            }
        } else if (child.state == RelayTransferState::queued) {
            child.state = RelayTransferState::completed;
            child.bytes_transferred = 0;
        }
    }
    result.ok = true;
    result.refresh = QJsonObject{{"relay_vertical", reply.relay_vertical},
                                 {"sessions", sessions},
                                 {"transfer_url", reply.transfer_url.toString(QUrl::FullyEncoded)}};
    return result;
}

} // namespace zorvan::native
