#include "native_client/serialized_http_client.h"
#include "service/qt_test_printers.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// The stand-in as a program: prints its base URL and answers there until stopped.
TEST(TestServiceProgramTest, PrintsItsLoopbackUrlAndServes) {
    QTemporaryDir state;
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(ZV_BINARY_DIR "/tests/support/service/zorvanta-test-service",
                  {"--port", "0", "--state-dir", state.filePath("service")});
    ASSERT_TRUE(program.waitForStarted(10000));
    QByteArray line;
    while (!line.contains('\n') && program.waitForReadyRead(10000)) {
        line += program.readAllStandardOutput();
    }
    const QUrl base(QString::fromUtf8(line.trimmed()));
    EXPECT_EQ(base.scheme(), "http");
    EXPECT_EQ(base.host(), "127.0.0.1");
    EXPECT_GT(base.port(), 0);

    auto lane = zorvan::native::make_serialized_http_client();
    const zorvan::native::NativeHttpResponse reply =
        lane->get(QNetworkRequest(base.resolved(QUrl("/test/echo?tag=program"))), 10000, -1);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(reply.body).object().value("tag").toString(), "program");
    program.kill();
    program.waitForFinished(10000);
}

} // namespace

namespace {

// A seeded account can sign in to the program through the native challenge flow.
TEST(TestServiceProgramTest, SeedFileAddsAccounts) {
    QTemporaryDir state;
    QFile seed(state.filePath("seed.json"));
    ASSERT_TRUE(seed.open(QIODevice::WriteOnly));
    seed.write(R"({"accounts":[{"username":"erin","email":"erin@example.com","password":"pw-erin"}]})");
    seed.close();
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(ZV_BINARY_DIR "/tests/support/service/zorvanta-test-service",
                  {"--port", "0", "--seed", seed.fileName()});
    ASSERT_TRUE(program.waitForStarted(10000));
    QByteArray line;
    while (!line.contains('\n') && program.waitForReadyRead(10000)) {
        line += program.readAllStandardOutput();
    }
    const QUrl base(QString::fromUtf8(line.trimmed()));
    auto lane = zorvan::native::make_serialized_http_client();
    QNetworkRequest create(base.resolved(QUrl("/api/v1/desktop-login-challenges")));
    const auto challenge = lane->post(create, QByteArray(), 10000, -1);
    const QString id = QJsonDocument::fromJson(challenge.body).object().value("desktop_login_challenge_id").toString();
    ASSERT_FALSE(id.isEmpty());
    const auto page = lane->get(
        QNetworkRequest(base.resolved(QUrl("/desktop-login-challenge?desktop_login_challenge_id=" + id))), 10000, -1);
    EXPECT_TRUE(page.body.contains("Verify"));
    lane->post(QNetworkRequest(base.resolved(QUrl("/desktop-login-challenge/verify?desktop_login_challenge_id=" + id))),
               QByteArray(), 10000, -1);
    QNetworkRequest login(base.resolved(QUrl("/api/v1/desktop-login")));
    login.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    const auto reply = lane->post(
        login, "username=erin&password=pw-erin&remember_me=false&desktop_login_challenge_id=" + id.toUtf8(), 10000, -1);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    program.kill();
    program.waitForFinished(10000);
}

} // namespace
