#include "desktop_agent/auth/session_restore.h"

#include "core/logging.h"
#include "desktop_client/session/desktop_session_client.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

namespace zorvan::desktop::agent_detail {

namespace {

// Writes the finish line on every way out of the restore.
struct FinishLine {
    QString outcome = QStringLiteral("unknown");
    QElapsedTimer elapsed;
    FinishLine() { elapsed.start(); }
    ~FinishLine() {
        ZV_LOG_INFO("desktop_agent session_restore finish outcome={} elapsed_ms={}", outcome, elapsed.elapsed());
    }
};

} // namespace

QString AgentSessionRestoreService::restore() {
    FinishLine finish;
    ZV_LOG_INFO("desktop_agent session_restore start");
    refresh();
    AgentSessionState& core = *session;
    core.restore_checked = true;
    core.signed_in = false;
    core.restored_without_record = false;
    core.account_email.clear();
    core.session_error.clear();

    if (!core.store_open) {
        core.session_error =
            core.store_error.isEmpty() ? QStringLiteral("Desktop state store is unavailable") : core.store_error;
        auth->state = QStringLiteral("error");
        auth->status_text = core.session_error;
        auth->error = core.session_error;
        ZV_LOG_WARNING("desktop_agent session_restore skipped reason=state_store_unavailable error={}",
                       core.session_error);
        finish.outcome = QStringLiteral("state_store_unavailable");
        return finish.outcome;
    }
    if (core.auth_stale) {
        core.session_error = QStringLiteral("Sign in required");
        auth->state = QStringLiteral("signed_out");
        auth->status_text = core.session_error;
        auth->error.clear();
        ZV_LOG_INFO("desktop_agent session_restore auth_stale");
        finish.outcome = QStringLiteral("auth_stale");
        return finish.outcome;
    }
    QString restore_error;
    if (!session_client->restore_session(&restore_error)) {
        core.session_error.clear();
        signed_out();
        ZV_LOG_INFO("desktop_agent session_restore no_saved_session error={}", restore_error);
        finish.outcome = QStringLiteral("no_saved_session");
        return finish.outcome;
    }
    core.restored_without_record = !core.active_session.has_value();
    const DesktopSessionValidationResult result = session_client->validate_session();
    if (result.ok) {
        const std::int64_t now = now_seconds ? now_seconds() : QDateTime::currentSecsSinceEpoch();
        adopt(result.body, session_client->effective_base_url(), session_client->base_url(),
              session_client->session_store_key(),
              result.web_session.present ? std::optional<bool>(result.web_session.persistent) : std::nullopt,
              result.web_session.expires_at, now);
        core.signed_in = true;
        core.account_email = result.body.value(QStringLiteral("email")).toString();
        core.session_error.clear();
        auth->state = QStringLiteral("signed_in");
        auth->status_text = QStringLiteral("Signed in");
        auth->error.clear();
        if (schedule_check) schedule_check(validated_check_delay_ms);
        QTimer::singleShot(0, context, [bootstrap = bootstrap, publish = publish] {
            if (bootstrap) bootstrap(QStringLiteral("session-restore"));
            if (publish) publish();
        });
        ZV_LOG_INFO("desktop_agent session_restore validated");
        finish.outcome = QStringLiteral("validated");
        return finish.outcome;
    }
    ZV_LOG_WARNING("desktop_agent session_restore validation_failed status={} auth_rejected={} error={}",
                   result.http_status, result.authentication_required ? "true" : "false", result.error);
    if (result.authentication_required) {
        QString scratch;
        clear(&scratch);
        core.session_error = QStringLiteral("Sign in required");
        signed_out();
        auth->status_text = core.session_error;
        finish.outcome = QStringLiteral("auth_rejected");
        return finish.outcome;
    }
    core.signed_in = true;
    core.session_error = result.cloudflare_challenge && !result.error.isEmpty()
                             ? result.error
                             : QStringLiteral("Could not verify session");
    auth->state = QStringLiteral("signed_in");
    auth->status_text = core.session_error;
    auth->error = result.error.isEmpty() ? core.session_error : result.error;
    if (schedule_check) schedule_check(unverified_check_delay_ms);
    ZV_LOG_WARNING("desktop_agent session_restore validation_unverified_preserve_session status={} error={}",
                   result.http_status, result.error);
    finish.outcome = QStringLiteral("validation_unverified");
    return finish.outcome;
}

} // namespace zorvan::desktop::agent_detail
