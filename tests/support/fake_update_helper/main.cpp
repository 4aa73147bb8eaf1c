// Stand-in for the update helper. Started with --install in its hand-off folder, it reads handoff.json
// from the folder of its own executable and writes helper-report.json there: its arguments, its working
// folder and the parsed hand-off (null when the file is missing or not one JSON object). Then, by
// ZV_FAKE_UPDATE_HELPER_MODE: "exit" (default) ends at once; "wait" ends once a file named "release"
// appears beside it or its handoff.json is gone (at most 60 s).

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QThread>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QDir own(QCoreApplication::applicationDirPath());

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

    QSaveFile out(own.filePath(QStringLiteral("helper-report.json")));
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(report).toJson()) < 0 || !out.commit()) {
        return 3;
    }

    if (qEnvironmentVariable("ZV_FAKE_UPDATE_HELPER_MODE") == QStringLiteral("wait")) {
        QDeadlineTimer deadline(60000);
        while (!QFile::exists(own.filePath(QStringLiteral("release"))) &&
               QFile::exists(own.filePath(QStringLiteral("handoff.json"))) && !deadline.hasExpired()) {
            QThread::msleep(10);
        }
    }
    return 0;
}
