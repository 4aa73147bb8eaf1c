#include "native_client/serialized_http_client.h"
#include "service/qt_test_printers.h"

#include <gtest/gtest.h>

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
