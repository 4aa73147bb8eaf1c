#include "native_client/registration_worker.h"

#include "native_client/account_client.h"

#include <QDateTime>

namespace zorvan::native {

namespace {

bool is_email_phase_operation(const QString& operation) {
    return operation == QLatin1String("profile") || operation == QLatin1String("email")
           || operation == QLatin1String("verification.resend");
}

} // namespace

RegistrationWorker::RegistrationWorker(std::shared_ptr<std::atomic<bool>> active_flag, QObject* parent)
    : QObject(parent), active(std::move(active_flag)), poll_timer(this) {
    poll_timer.setInterval(kRegistrationPollIntervalMs);
    poll_timer.setSingleShot(false);
    connect(&poll_timer, &QTimer::timeout, this, &RegistrationWorker::poll);
}

RegistrationWorker::~RegistrationWorker() {
    wipe_password();
    drop_session();
}

void RegistrationWorker::set_clock(std::function<std::int64_t()> now_seconds) {
    clock = std::move(now_seconds);
}

void RegistrationWorker::set_poll_interval_ms(int interval_ms) {
    poll_timer.setInterval(interval_ms);
}

bool RegistrationWorker::alive() const {
    return !cancelled && (!active || active->load());
}

std::int64_t RegistrationWorker::now() const {
    return clock ? clock() : QDateTime::currentSecsSinceEpoch();
}

void RegistrationWorker::wipe_password() {
    wipe_text(password);
}

void RegistrationWorker::drop_session() {
    // The client points into the routing: it goes first.
    session_client.reset();
    routing.reset();
}

void RegistrationWorker::cancel_and_finish() {
    cancel();
    emit finished();
}

void RegistrationWorker::start(QUrl bootstrap, QString username_in, QString email_in, QString password_in) {
    poll_timer.stop();
    drop_session();
    awaiting_email_verification = false;
    cancelled = false;
    if (active && !active->load()) {
        wipe_text(password_in);
        emit finished();
        return;
    }
    username = username_in;
    email = email_in;
    password = password_in;
    wipe_text(password_in);
    routing = std::make_unique<NativeEndpointRouting>(bootstrap);
    session_client = std::make_unique<SessionClient>(routing.get(), &store);

    const NativeLoginChallenge challenge = session_client->create_login_challenge(username, true);
    if (!alive()) {
        cancel_and_finish();
        return;
    }
    if (!challenge.ok) {
        fail(challenge.message);
        return;
    }
    challenge_id = challenge.challenge_id;
    deadline = now() + kRegistrationBrowserPhaseSeconds;
    if (challenge.state == NativeChallengeState::verified) {
        register_account();
        return;
    }
    emit progress(QStringLiteral("registration_browser"), tr("Complete browser verification to create your account."));
    emit browserRequested(challenge.verification_url);
    poll_timer.start();
}

void RegistrationWorker::poll() {
    if (!alive()) {
        cancel_and_finish();
        return;
    }
    if (!session_client) {
        poll_timer.stop();
        return;
    }
    if (now() >= deadline) {
        fail(tr("Verification timed out. Sign in to continue with an account already created."));
        return;
    }
    if (!awaiting_email_verification) {
        const NativeLoginChallengeStatus status = session_client->login_challenge_status(challenge_id);
        if (!alive()) {
            cancel_and_finish();
            return;
        }
        switch (status.state) {
        case NativeChallengeState::verified:
            poll_timer.stop();
            register_account();
            break;
        case NativeChallengeState::consumed:
        case NativeChallengeState::failed:
        case NativeChallengeState::expired:
            fail(tr("Browser verification expired. Start again."));
            break;
        default:
            break;
        }
        return;
    }
    const NativeSessionValidation validation = session_client->validate_session();
    if (!alive()) {
        cancel_and_finish();
        return;
    }
    if (validation.ok) {
        poll_timer.stop();
        QString ignored;
        session_client->logout(&ignored);
        if (alive()) {
            emit progress(QStringLiteral("registration_complete"),
                          tr("Your email is verified. Sign in to start using your Free account."));
        } else {
            cancel();
        }
        emit finished();
        return;
    }
    if (validation.auth_rejected) {
        const QJsonValue pending = validation.reply.value(QStringLiteral("email_verification_required"));
        if (!(pending.isBool() && pending.toBool())) {
            fail(tr("Sign in to continue verifying your account."));
        }
    }
}

void RegistrationWorker::register_account() {
    if (!alive()) {
        cancel_and_finish();
        return;
    }
    NativeRegistrationRequest request;
    request.username = username;
    request.email = email;
    request.password = password;
    request.remember_me = false;
    request.login_challenge_id = challenge_id;
    const NativeLoginResult result = session_client->register_account(request);
    wipe_password();
    wipe_text(request.password);
    if (!alive()) {
        cancel_and_finish();
        return;
    }
    if (result.status == NativeLoginStatus::email_verification_required) {
        awaiting_email_verification = true;
        deadline = now() + kRegistrationEmailPhaseSeconds;
        emit progress(QStringLiteral("registration_email"), tr("Your account was created. Verify your email, then sign in."));
        poll_timer.start();
        return;
    }
    fail(result.message.isEmpty()
             ? tr("Account creation could not be completed. Sign in if the account was already created.")
             : result.message);
}

void RegistrationWorker::fail(const QString& message) {
    poll_timer.stop();
    wipe_password();
    emit progress(QStringLiteral("registration_error"), message);
    emit finished();
}

void RegistrationWorker::cancel() {
    cancelled = true;
    if (active) {
        active->exchange(false);
    }
    poll_timer.stop();
    wipe_password();
    drop_session();
    awaiting_email_verification = false;
}

void RegistrationWorker::accountCommand(QJsonObject command) {
    const QString operation = command.value(QStringLiteral("operation")).toString();
    const QJsonValue id = command.value(QStringLiteral("id"));
    if (!alive() || !session_client || !awaiting_email_verification || !is_email_phase_operation(operation)) {
        emit accountResult(QJsonObject{{"id", id}, {"ok", false}, {"error", tr("Account verification is not ready.")}});
        return;
    }
    NativeClientConfig base;
    base.base_url = session_client->current_endpoint().api_base_url;
    base.session_cookie = session_client->session_cookie();
    SessionClient* client = session_client.get();
    base.on_session_cookie_changed = [client](const QString& cookie) { client->adopt_session_cookie(cookie, false, nullptr); };
    base.timeout_ms = kAccountCommandTimeoutMs;
    NativeClientHttpConfig config(std::move(base));
    const NativeAccountResult result =
        execute_account_command(config, operation, command.value(QStringLiteral("parameters")).toObject());
    if (!alive()) {
        cancel_and_finish();
        return;
    }
    emit accountResult(QJsonObject{{"id", id}, {"ok", result.ok}, {"body", result.body}, {"error", result.message}});
}

} // namespace zorvan::native
