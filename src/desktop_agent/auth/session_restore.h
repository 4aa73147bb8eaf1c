#pragma once

// Decides once per agent start whether the session of an earlier run can be used again: loads
// the stored cookie, asks the service to validate it, and sets the session and sign-in records so
// that the first snapshot says signed in, signed out or why the check failed. Only a rejection by
// the service signs the user out; a transient failure keeps the session. Runtime thread; the
// secure-store read and the one HTTPS request block it.

#include "desktop_agent/auth/auth_state.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>

class QObject;

namespace zorvan::desktop {
class DesktopSessionClient;
}

namespace zorvan::desktop::agent_detail {

struct AgentSessionRestoreService {
    AgentSessionState* session = nullptr;
    AgentAuthState* auth = nullptr;
    DesktopSessionClient* session_client = nullptr;
    QObject* context = nullptr;
    std::function<void()> refresh;  // required
    // Records a validated session as the active session; false without a body.
    std::function<bool(const QJsonObject&, const QUrl&, const QUrl&, const QString&, std::optional<bool>,
                       std::int64_t, std::int64_t)>
        adopt;                                  // required
    std::function<bool(QString*)> clear;        // required
    std::function<void()> signed_out;           // required
    std::function<void(int)> schedule_check;    // optional
    std::function<void(const QString&)> bootstrap;  // optional
    std::function<QJsonObject()> publish;       // optional
    int validated_check_delay_ms = 1800000;
    int unverified_check_delay_ms = 60000;
    std::function<std::int64_t()> now_seconds;  // optional; the system clock otherwise

    // The outcome name, as the finish line logs it.
    QString restore();
};

} // namespace zorvan::desktop::agent_detail
