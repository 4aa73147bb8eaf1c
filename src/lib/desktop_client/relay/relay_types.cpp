#include "desktop_client/relay/relay_types.h"

#include <QHash>

namespace zorvan::desktop::relay {

QString relay_direction_name(RelayTransferDirection direction) {
    return direction == RelayTransferDirection::receive ? QStringLiteral("receive") : QStringLiteral("send");
}

RelayTransferDirection parse_relay_direction(const QString& text) {
    return text.compare(QLatin1String("receive"), Qt::CaseInsensitive) == 0 ? RelayTransferDirection::receive
                                                                            : RelayTransferDirection::send;
}

QString relay_error_category_name(RelayErrorCategory category) {
    switch (category) {
    case RelayErrorCategory::none: return QStringLiteral("none");
    case RelayErrorCategory::unsupported: return QStringLiteral("unsupported");
    case RelayErrorCategory::auth_expired: return QStringLiteral("auth_expired");
    case RelayErrorCategory::file_too_large: return QStringLiteral("file_too_large");
    case RelayErrorCategory::quota_exceeded: return QStringLiteral("quota_exceeded");
    case RelayErrorCategory::server_error: return QStringLiteral("server_error");
    case RelayErrorCategory::network_error: return QStringLiteral("network_error");
    case RelayErrorCategory::resume_peer_pending: return QStringLiteral("resume_peer_pending");
    case RelayErrorCategory::local_file_in_use: return QStringLiteral("local_file_in_use");
    case RelayErrorCategory::local_file_missing: return QStringLiteral("local_file_missing");
    case RelayErrorCategory::local_file_changed: return QStringLiteral("local_file_changed");
    case RelayErrorCategory::retry_exhausted: return QStringLiteral("retry_exhausted");
    case RelayErrorCategory::invalid_transition: return QStringLiteral("invalid_transition");
    case RelayErrorCategory::unknown: return QStringLiteral("unknown");
    case RelayErrorCategory::cloudflare_challenge: return QStringLiteral("cloudflare_challenge");
    case RelayErrorCategory::rate_limited: return QStringLiteral("rate_limited");
    }
    return QStringLiteral("unknown");
}

RelayErrorCategory parse_relay_error_category(const QString& text) {
    using C = RelayErrorCategory;
    static const QHash<QString, C> kByName = {
        {QString(), C::none},
        {QStringLiteral("none"), C::none},
        {QStringLiteral("unsupported"), C::unsupported},
        {QStringLiteral("unauthorized"), C::auth_expired},
        {QStringLiteral("auth_expired"), C::auth_expired},
        {QStringLiteral("email_verification_required"), C::auth_expired},
        {QStringLiteral("anonymous_verification_required"), C::auth_expired},
        {QStringLiteral("file_too_large"), C::file_too_large},
        {QStringLiteral("max_file_size_exceeded"), C::file_too_large},
        {QStringLiteral("quota_exceeded"), C::quota_exceeded},
        {QStringLiteral("usage_limit_exceeded"), C::quota_exceeded},
        {QStringLiteral("free_relay_bytes_limit_exceeded"), C::quota_exceeded},
        {QStringLiteral("free_relay_link_limit_exceeded"), C::quota_exceeded},
        {QStringLiteral("anonymous_relay_bytes_limit_exceeded"), C::quota_exceeded},
        {QStringLiteral("anonymous_relay_link_limit_exceeded"), C::quota_exceeded},
        {QStringLiteral("anonymous_identity_limit_exceeded"), C::quota_exceeded},
        {QStringLiteral("server_error"), C::server_error},
        {QStringLiteral("service_unavailable"), C::server_error},
        {QStringLiteral("network_error"), C::network_error},
        {QStringLiteral("timeout"), C::network_error},
        {QStringLiteral("cloudflare_challenge"), C::cloudflare_challenge},
        {QStringLiteral("rate_limited"), C::rate_limited},
        {QStringLiteral("too_many_requests"), C::rate_limited},
        {QStringLiteral("resume_peer_pending"), C::resume_peer_pending},
        {QStringLiteral("local_file_in_use"), C::local_file_in_use},
        {QStringLiteral("local_file_missing"), C::local_file_missing},
        {QStringLiteral("local_file_changed"), C::local_file_changed},
        {QStringLiteral("relay_session_file_size_mismatch"), C::local_file_changed},
        {QStringLiteral("relay_resume_state_expired"), C::invalid_transition},
        {QStringLiteral("relay_transfer_not_found"), C::invalid_transition},
        {QStringLiteral("relay_transfer_not_resumable"), C::invalid_transition},
        {QStringLiteral("relay_transfer_forbidden"), C::invalid_transition},
        {QStringLiteral("invalid_team"), C::invalid_transition},
        {QStringLiteral("retry_exhausted"), C::retry_exhausted},
        {QStringLiteral("invalid_transition"), C::invalid_transition},
    };
    const QString lowered = text.toLower();
    if (lowered.isEmpty()) return C::none;
    return kByName.value(lowered, C::unknown);
}

} // namespace zorvan::desktop::relay
