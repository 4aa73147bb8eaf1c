#include "crash_handler/crash_report_writer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUuid>

#include <csignal>
#include <cstring>
#include <iterator>

#include <unistd.h>

namespace zorvan::crash_handler {

namespace {

constexpr int kReportFormatVersion = 1;

QString hex(std::uint64_t value) {
    return QStringLiteral("0x%1").arg(value, 16, 16, QLatin1Char('0'));
}

QString signal_name(int signal_number) {
    switch (signal_number) {
    case SIGSEGV: return QStringLiteral("SIGSEGV");
    case SIGABRT: return QStringLiteral("SIGABRT");
    case SIGBUS: return QStringLiteral("SIGBUS");
    case SIGILL: return QStringLiteral("SIGILL");
    case SIGFPE: return QStringLiteral("SIGFPE");
    case SIGTRAP: return QStringLiteral("SIGTRAP");
    case SIGSYS: return QStringLiteral("SIGSYS");
    default: return QStringLiteral("SIG%1").arg(signal_number);
    }
}

QJsonArray proc_lines(int pid, const char* entry) {
    QJsonArray lines;
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(entry)));
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.isEmpty()) {
                lines.append(QString::fromUtf8(line));
            }
        }
    }
    return lines;
}

QJsonArray thread_ids(int pid) {
    QJsonArray ids;
    for (const QString& name : QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        ids.append(name.toLongLong());
    }
    return ids;
}

bool uploads_enabled(const QString& database_path) {
    QFile settings(QDir(database_path).filePath(QStringLiteral("settings.json")));
    if (!settings.open(QIODevice::ReadOnly)) {
        return false;
    }
    return QJsonDocument::fromJson(settings.readAll()).object().value(QStringLiteral("uploads_enabled")).toBool();
}

bool save(const QString& path, const QJsonObject& object) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        return false;
    }
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
    return file.write(bytes) == bytes.size() && file.commit();
}

} // namespace

bool write_handler_metrics(const HandlerOptions& options) {
    QJsonObject annotations;
    for (const auto& [key, value] : options.annotations) {
        annotations.insert(key, value);
    }
    return save(QDir(options.metrics_path).filePath(QStringLiteral("handler.json")),
                {{"handler_pid", static_cast<qint64>(::getpid())},
                 {"client_pid", static_cast<qint64>(::getppid())},
                 {"started_at", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                 {"annotations", annotations}});
}

QString write_crash_report(const HandlerOptions& options, const desktop::crash_dump::CrashMessage& message) {
    QJsonObject annotations;
    for (const auto& [key, value] : options.annotations) {
        annotations.insert(key, value);
    }
    QJsonObject registers;
    const std::uint32_t count = std::min<std::uint32_t>(
        {message.register_count, static_cast<std::uint32_t>(desktop::crash_dump::kMaxCrashRegisters),
         static_cast<std::uint32_t>(std::size(desktop::crash_dump::kCrashRegisterNames))});
    for (std::uint32_t i = 0; i < count; ++i) {
        registers.insert(QLatin1String(desktop::crash_dump::kCrashRegisterNames[i]), hex(message.registers[i]));
    }
    QJsonObject signal;
    if (message.signal_number != 0) {
        signal = {{"number", message.signal_number},
                  {"name", signal_name(message.signal_number)},
                  {"code", message.signal_code},
                  {"address", hex(message.fault_address)}};
    }
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QJsonObject report = {
        {"format", "zorvanta-crash-report"},
        {"format_version", kReportFormatVersion},
        {"id", id},
        {"created_at", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
        {"annotations", annotations},
        {"dump_without_crash", message.signal_number == 0},
        {"process", QJsonObject{{"pid", message.pid}, {"crashed_thread", message.tid}, {"threads", thread_ids(message.pid)}}},
        {"signal", signal},
        {"registers", registers},
        {"maps", proc_lines(message.pid, "maps")},
    };
    const QString set_name = uploads_enabled(options.database_path) ? QStringLiteral("pending") : QStringLiteral("completed");
    const QString path = QDir(options.database_path).filePath(set_name + QLatin1Char('/') + id + QStringLiteral(".json"));
    return save(path, report) ? path : QString();
}

} // namespace zorvan::crash_handler
