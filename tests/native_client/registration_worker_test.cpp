#include "native_client/registration_worker.h"

#include "service/qt_test_printers.h"
#include "service/session_service_fixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QThread>
#include <QUrlQuery>

#include <functional>
#include <vector>

using namespace zorvan::native;
using zorvan::test_support::CannedReply;
using zorvan::test_support::Fault;
using zorvan::test_support::SessionServiceFixture;
using zorvan::test_support::json_reply;

namespace {

constexpr int kWaitMs = 15000;

// What the worker reported, received on the test thread.
struct Reports {
    QList<QUrl> browser;
    QList<QPair<QString, QString>> progress;
    QList<QJsonObject> account;
    int finished = 0;

    QStringList states() const {
        QStringList list;
        for (const auto& entry : progress) {
            list.append(entry.first);
        }
        return list;
    }
};

class RegistrationWorkerTest : public SessionServiceFixture {
protected:
    void SetUp() override {
        SessionServiceFixture::SetUp();
        qputenv("XDG_DATA_HOME", data_home.path().toUtf8());
        worker = new RegistrationWorker(active);
        worker->set_poll_interval_ms(20);
        worker->set_clock([this] { return worker_clock.load(); });
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        QObject::connect(worker, &RegistrationWorker::browserRequested, &receiver,
                         [this](const QUrl& url) {
                             reports.browser.append(url);
                             if (press_verify) {
                                 verify_in_browser(QUrlQuery(url).queryItemValue("login_challenge_id"));
                             }
                         });
        QObject::connect(worker, &RegistrationWorker::progress, &receiver,
                         [this](const QString& state, const QString& message) { reports.progress.append({state, message}); });
        QObject::connect(worker, &RegistrationWorker::accountResult, &receiver,
                         [this](const QJsonObject& result) { reports.account.append(result); });
        QObject::connect(worker, &RegistrationWorker::finished, &receiver, [this] { reports.finished += 1; });
        thread.setObjectName("registration");
        thread.start();
    }

    void TearDown() override {
        thread.quit();
        thread.wait();
        SessionServiceFixture::TearDown();
    }

    void start(const QString& username, const QString& password = "a long password") {
        QMetaObject::invokeMethod(worker, "start", Qt::QueuedConnection, Q_ARG(QUrl, service.base_url()),
                                  Q_ARG(QString, username), Q_ARG(QString, username + "@example.com"),
                                  Q_ARG(QString, password));
    }

    void command(const QJsonObject& object) {
        QMetaObject::invokeMethod(worker, "accountCommand", Qt::QueuedConnection, Q_ARG(QJsonObject, object));
    }

    // Runs the test thread's events until the condition holds or the wait ends.
    bool wait_until(const std::function<bool()>& condition, int timeout_ms = kWaitMs) {
        QDeadlineTimer deadline(timeout_ms);
        while (!condition()) {
            if (deadline.hasExpired()) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    bool reached(const QString& state) {
        return wait_until([&] { return reports.states().contains(state); });
    }

    QTemporaryDir data_home;
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
    std::atomic<std::int64_t> worker_clock{1'800'000'000};
    QThread thread;
    QObject receiver;
    RegistrationWorker* worker = nullptr;
    Reports reports;
    bool press_verify = true;
};

} // namespace

TEST_F(RegistrationWorkerTest, CreatesTheAccountAndCompletesOnceTheEmailIsVerified) {
    start("dave");
    ASSERT_TRUE(reached("registration_email"));
    ASSERT_EQ(reports.browser.size(), 1);
    EXPECT_EQ(reports.browser.first().path(), "/native-login-challenge");
    EXPECT_EQ(reports.browser.first().host(), "127.0.0.1");
    EXPECT_EQ(reports.progress.first(),
              qMakePair(QString("registration_browser"), QString("Complete browser verification to create your account.")));
    EXPECT_EQ(reports.progress.last().second, "Your account was created. Verify your email, then sign in.");
    const QUrlQuery form(QString::fromLatin1(service.requests_to("/api/v1/native-register").last().body));
    EXPECT_EQ(form.queryItemValue("remember_me"), "false");
    EXPECT_EQ(form.queryItemValue("username"), "dave");
    ASSERT_TRUE(service.sessions().account("dave").has_value());
    EXPECT_FALSE(service.sessions().account("dave")->email_verified);

    // While waiting, only the three e-mail commands are accepted.
    command({{"id", "c1"}, {"operation", "password"}, {"parameters", QJsonObject{{"new_password", "x"}}}});
    command({{"id", "c2"}, {"operation", "email"}, {"parameters", QJsonObject{{"email", "dave@example.org"}}}});
    command({{"id", "c3"}, {"operation", "verification.resend"}});
    command({{"id", "c4"}, {"operation", "profile"}});
    ASSERT_TRUE(wait_until([&] { return reports.account.size() == 4; }));
    EXPECT_EQ(reports.account[0], QJsonObject({{"id", "c1"}, {"ok", false}, {"error", "Account verification is not ready."}}));
    EXPECT_TRUE(service.requests_to("/api/v1/update-password").isEmpty());
    EXPECT_TRUE(reports.account[1].value("ok").toBool());
    EXPECT_TRUE(reports.account[2].value("ok").toBool());
    EXPECT_EQ(reports.account[3].value("body").toObject().value("email").toString(), "dave@example.org");
    EXPECT_EQ(reports.account[3].value("id").toString(), "c4");
    EXPECT_EQ(service.requests_to("/api/v1/update-email").last().query.toString(), QString());

    ASSERT_TRUE(service.sessions().verify_email("dave"));
    ASSERT_TRUE(reached("registration_complete"));
    EXPECT_EQ(reports.progress.last().second, "Your email is verified. Sign in to start using your Free account.");
    ASSERT_TRUE(wait_until([&] { return reports.finished == 1; }));
    EXPECT_FALSE(service.requests_to("/api/v1/logout").isEmpty());
    EXPECT_TRUE(service.sessions().session_cookies().isEmpty());
    // Nothing of the private session reached the user's credential store.
    EXPECT_TRUE(QDir(data_home.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    command({{"id", "late"}, {"operation", "profile"}});
    ASSERT_TRUE(wait_until([&] { return reports.account.size() == 5; }));
    EXPECT_FALSE(reports.account.last().value("ok").toBool());
}

TEST_F(RegistrationWorkerTest, AlreadyVerifiedChallengeSkipsTheBrowser) {
    service.sessions().set_verify_on_create(true);
    start("erin");
    ASSERT_TRUE(reached("registration_email"));
    EXPECT_TRUE(reports.browser.isEmpty());
    EXPECT_EQ(reports.states(), QStringList{"registration_email"});
    EXPECT_EQ(service.requests_to("/api/v1/native-register").size(), 1);
}

TEST_F(RegistrationWorkerTest, ASecondStartDiscardsTheFirstAttempt) {
    press_verify = false;
    start("nia");
    ASSERT_TRUE(reached("registration_browser"));
    service.sessions().set_verify_on_create(true);
    start("nia");
    ASSERT_TRUE(reached("registration_email"));
    const QUrlQuery form(QString::fromLatin1(service.requests_to("/api/v1/native-register").last().body));
    EXPECT_NE(form.queryItemValue("login_challenge_id"), QUrlQuery(reports.browser.first()).queryItemValue("login_challenge_id"));
    EXPECT_EQ(reports.finished, 0);
}

TEST_F(RegistrationWorkerTest, BrowserPhaseTimesOutAfterFiveMinutes) {
    press_verify = false;
    start("fay");
    ASSERT_TRUE(reached("registration_browser"));
    ASSERT_TRUE(wait_until([&] { return service.requests().size() >= 3; }));
    EXPECT_TRUE(reports.finished == 0);
    worker_clock += kRegistrationBrowserPhaseSeconds - 1;
    QThread::msleep(100);
    QCoreApplication::processEvents();
    EXPECT_EQ(reports.finished, 0);
    worker_clock += 1;
    ASSERT_TRUE(wait_until([&] { return reports.finished == 1; }));
    EXPECT_EQ(reports.progress.last(),
              qMakePair(QString("registration_error"),
                        QString("Verification timed out. Sign in to continue with an account already created.")));
}

TEST_F(RegistrationWorkerTest, EmailPhaseTimesOutAfterHalfAnHour) {
    start("gus");
    ASSERT_TRUE(reached("registration_email"));
    worker_clock += kRegistrationEmailPhaseSeconds - 1;
    QThread::msleep(100);
    QCoreApplication::processEvents();
    EXPECT_EQ(reports.finished, 0);
    worker_clock += 1;
    ASSERT_TRUE(wait_until([&] { return reports.finished == 1; }));
    EXPECT_EQ(reports.progress.last().second,
              "Verification timed out. Sign in to continue with an account already created.");
}

TEST_F(RegistrationWorkerTest, ChallengeEndingsStopTheRegistration) {
    for (const char* ending : {"expired", "consumed", "failed"}) {
        SCOPED_TRACE(ending);
        reports = Reports{};
        service.clear_faults();
        press_verify = false;
        start(QString("hal-") + ending);
        ASSERT_TRUE(reached("registration_browser"));
        // The browser request is emitted just after the progress report and may not have arrived yet.
        ASSERT_TRUE(wait_until([&] { return !reports.browser.isEmpty(); }));
        const QString id = QUrlQuery(reports.browser.last()).queryItemValue("login_challenge_id");
        if (QByteArray(ending) == "expired") {
            service.sessions().expire_challenge(id);
        } else {
            service.set_fault("/api/v1/native-login-challenges/" + id + "/status",
                              Fault{0, false, json_reply(200, {{"status", ending}})});
        }
        ASSERT_TRUE(wait_until([&] { return reports.finished == 1; }));
        EXPECT_EQ(reports.progress.last(),
                  qMakePair(QString("registration_error"), QString("Browser verification expired. Start again.")));
    }
}

TEST_F(RegistrationWorkerTest, RejectionWithoutPendingVerificationEnds) {
    start("ida");
    ASSERT_TRUE(reached("registration_email"));
    // Still pending: the stand-in's own 401 says so and the worker keeps polling.
    ASSERT_TRUE(wait_until([&] { return service.requests_to("/api/v1/native-session").size() >= 2; }));
    EXPECT_EQ(reports.finished, 0);
    service.set_fault("/api/v1/native-session", Fault{0, false, json_reply(401, {{"error", "unauthorized"}})});
    ASSERT_TRUE(wait_until([&] { return reports.finished == 1; }));
    EXPECT_EQ(reports.progress.last().second, "Sign in to continue verifying your account.");
}

TEST_F(RegistrationWorkerTest, ChallengeRefusalIsReported) {
    service.set_fault("/api/v1/native-login-challenges",
                      Fault{0, false, json_reply(429, {{"message", "Too many registrations."}})});
    start("jon");
    ASSERT_TRUE(wait_until([&] { return reports.finished == 1; }));
    EXPECT_EQ(reports.progress.last(), qMakePair(QString("registration_error"), QString("Too many registrations.")));
    EXPECT_TRUE(reports.browser.isEmpty());
}

TEST_F(RegistrationWorkerTest, CancelDuringABlockingCallEndsWithFinishedAndNoReply) {
    start("kim");
    ASSERT_TRUE(reached("registration_email"));
    service.set_fault("/api/v1/account/profile", Fault{1500, false, std::nullopt});
    command({{"id", "slow"}, {"operation", "profile"}});
    ASSERT_TRUE(service.wait_for_requests("/api/v1/account/profile", 1, kWaitMs));
    active->store(false);
    ASSERT_TRUE(wait_until([&] { return reports.finished == 1; }));
    QThread::msleep(100);
    QCoreApplication::processEvents();
    EXPECT_TRUE(reports.account.isEmpty());
    EXPECT_EQ(reports.states(), QStringList({"registration_browser", "registration_email"}));
}

TEST_F(RegistrationWorkerTest, CancelDuringRegistrationSendsNoProgress) {
    service.set_fault("/api/v1/native-register", Fault{1500, false, std::nullopt});
    start("lee");
    ASSERT_TRUE(wait_until([&] { return !service.requests_to("/api/v1/native-register").isEmpty(); }));
    QMetaObject::invokeMethod(worker, "cancel", Qt::QueuedConnection);
    active->store(false);
    ASSERT_TRUE(wait_until([&] { return reports.finished == 1; }));
    EXPECT_EQ(reports.states(), QStringList{"registration_browser"});
    EXPECT_FALSE(active->load());
}

TEST_F(RegistrationWorkerTest, InactiveFlagAtStartFinishesAtOnce) {
    active->store(false);
    start("mia");
    ASSERT_TRUE(wait_until([&] { return reports.finished == 1; }));
    EXPECT_TRUE(reports.progress.isEmpty());
    EXPECT_TRUE(service.requests().isEmpty());
}
