// Stand-in for the update helper. Started with --install in its hand-off folder, it reads handoff.json
// from the folder of its own executable and writes helper-report.json there: its arguments, its working
// folder and the parsed hand-off (null when the file is missing or not one JSON object). Then, by
// ZV_FAKE_UPDATE_HELPER_MODE: "exit" (default) ends at once; "wait" ends once a file named "release"
// appears beside it or its handoff.json is gone (at most 60 s); "shutdown" first asks the agent of the
// hand-off's profile to release its endpoint (agent.shutdownForUpdate, with the key from that profile's
// credential store, as the real helper does), adds the reply to the report as "shutdown", then waits.

#include "desktop_client/credentials/desktop_ipc_auth_secret.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_ipc/desktop_ipc_client.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr int kCallTimeoutMs = 10000;
constexpr int kSecureStoreTimeoutMs = 3500;

bool write_report(const QDir& own, const QJsonObject& report) {
    QSaveFile out(own.filePath(QStringLiteral("helper-report.json")));
    return out.open(QIODevice::WriteOnly) && out.write(QJsonDocument(report).toJson()) >= 0 && out.commit();
}

QJsonObject ask_agent_to_shut_down(const QString& profile) {
    namespace desktop = zorvan::desktop;
    // The credential store lives under the application's own folder names.
    QCoreApplication::setOrganizationName(QStringLiteral("Zorvanta"));
    QCoreApplication::setApplicationName(QStringLiteral("Zorvanta"));
    const auto store = desktop::make_secure_store(desktop::secure_store_service_name(profile), kSecureStoreTimeoutMs);
    QString error;
    const QByteArray key = desktop::load_or_create_ipc_auth_key(store.get(), &error);
    const desktop::ipc::RpcResponse reply = desktop::ipc::call_blocking_once(
        desktop::ipc::endpoint_name_for_scope(profile), QStringLiteral("agent.shutdownForUpdate"), {},
        kConnectTimeoutMs, kCallTimeoutMs, key);
    return QJsonObject{{QStringLiteral("ok"), reply.ok},
                       {QStringLiteral("result"), reply.result},
                       {QStringLiteral("error_code"), reply.error_code}};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QDir own(QCoreApplication::applicationDirPath());
    const QString mode = qEnvironmentVariable("ZV_FAKE_UPDATE_HELPER_MODE");

    QJsonObject report;
    report.insert(QStringLiteral("arguments"), QJsonArray::fromStringList(QCoreApplication::arguments().mid(1)));
    report.insert(QStringLiteral("working_directory"), QDir::currentPath());
    QFile handoff(own.filePath(QStringLiteral("handoff.json")));
    QJsonValue parsed;
    if (handoff.open(QIODevice::ReadOnly)) {
        const QJsonDocument document = QJsonDocument::fromJson(handoff.readAll());
        if (document.isObject()) {
            parsed = document.object();
        }
    }
    report.insert(QStringLiteral("handoff"), parsed);
    if (mode == QStringLiteral("shutdown")) {
        report.insert(QStringLiteral("shutdown"),
                      ask_agent_to_shut_down(parsed.toObject().value(QStringLiteral("profile")).toString()));
    }
    if (!write_report(own, report)) {
        return 3;
    }

    if (mode == QStringLiteral("wait") || mode == QStringLiteral("shutdown")) {
        zorvan::test_support::wait_until(
            [&] {
                return QFile::exists(own.filePath(QStringLiteral("release"))) ||
                       !QFile::exists(own.filePath(QStringLiteral("handoff.json")));
            },
            60000, 10);
    }
    return 0;
}
