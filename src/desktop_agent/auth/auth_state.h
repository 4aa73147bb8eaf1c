#pragma once

// The sign-in service's two state records, published as the snapshot's `session` and `auth`
// sections. Runtime thread only.

#include "desktop_client/state/desktop_state_records.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace zorvan::desktop::agent_detail {

struct AgentSessionState {
    bool store_open = false;
    QString store_error;
    QString store_path;
    QString secure_store_service;
    bool secure_store_available = false;
    bool restore_checked = false;
    bool signed_in = false;
    bool auth_stale = false;
    // Remembered from the credential store alone, without an active-session row.
    bool restored_without_record = false;
    QString account_email;
    QString session_error;
    std::optional<DesktopActiveSessionRecord> active_session;
    bool has_active_session = false;
};

struct AgentAuthState {
    QString state = QStringLiteral("idle");
    QString flow_id;
    QString error;
    QString status_text = QStringLiteral("Signed out");
    QUrl challenge_url;
    std::int32_t browser_open_token = 0;
    QStringList mfa_methods;
    bool busy = false;
    bool browser_verification_pending = false;
    bool verification_fallback_visible = false;
    bool mfa_required = false;
};

} // namespace zorvan::desktop::agent_detail
