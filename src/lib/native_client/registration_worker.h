#pragma once

// Creates a new account with browser verification: a registration login challenge, the
// challenge page in the user's browser, the registration, then polling until the user has
// verified the e-mail address. Its session stays private (its own session client over an
// in-memory store) and is signed out once the e-mail is verified. Lives on a thread of its own;
// the creator reaches it only through queued slots and the shared active flag.

#include "native_client/endpoint_routing.h"
#include "native_client/secure_store.h"
#include "native_client/session_client.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace zorvan::native {

inline constexpr int kRegistrationPollIntervalMs = 1500;
inline constexpr std::int64_t kRegistrationBrowserPhaseSeconds = 300;
inline constexpr std::int64_t kRegistrationEmailPhaseSeconds = 1800;

class RegistrationWorker : public QObject {
    Q_OBJECT

public:
    explicit RegistrationWorker(std::shared_ptr<std::atomic<bool>> active, QObject* parent = nullptr);
    ~RegistrationWorker() override;

    // Seconds since the Unix epoch; the wall clock unless a test injects its own.
    void set_clock(std::function<std::int64_t()> now_seconds);
    // Tests poll faster; the default is the service's pace.
    void set_poll_interval_ms(int interval_ms);

signals:
    void browserRequested(QUrl url);
    void progress(QString state, QString message);
    void accountResult(QJsonObject result);
    void finished();

public slots:
    void start(QUrl bootstrap, QString username, QString email, QString password);
    void accountCommand(QJsonObject command);
    void cancel();

private:
    bool alive() const;
    std::int64_t now() const;
    void poll();
    void register_account();
    void fail(const QString& message);
    void wipe_password();
    void drop_session();
    void cancel_and_finish();

    std::shared_ptr<std::atomic<bool>> active;
    bool cancelled = false;
    QTimer poll_timer;
    InMemoryNativeSecureStore store;
    std::unique_ptr<NativeEndpointRouting> routing;
    std::unique_ptr<SessionClient> session_client;
    QString username;
    QString email;
    QString password;
    QString challenge_id;
    std::int64_t deadline = 0;
    bool awaiting_email_verification = false;
    std::function<std::int64_t()> clock;
};

} // namespace zorvan::native
