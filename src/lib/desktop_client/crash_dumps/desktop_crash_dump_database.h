#pragma once

// The crash-report database and the handler client behind the crash-dump set-up. The database
// is a folder with "pending" and "completed" report sets, a "metrics" folder and a settings
// file; reports are our own JSON documents written by the handler program.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

namespace zorvan::desktop::crash_dump {

struct CrashReport {
    QString path;
    QDateTime creation_time;
};

class CrashReportDatabase {
public:
    // Creates the report sets; none when the folder cannot be used.
    static std::unique_ptr<CrashReportDatabase> initialize(const QString& database_path);

    bool set_uploads_enabled(bool enabled);
    std::optional<QList<CrashReport>> pending_reports() const;
    std::optional<QList<CrashReport>> completed_reports() const;
    bool delete_report(const CrashReport& report);

    QString settings_path() const;

private:
    explicit CrashReportDatabase(QString database_path);
    std::optional<QList<CrashReport>> reports_in(const QString& set_name) const;

    QString database_path_;
};

// Keeps the newest `keep` reports of both sets.
void prune_crash_reports(CrashReportDatabase& database, int keep);

// Starts and talks to the handler program; lives for the rest of the process once started.
class CrashHandlerClient {
public:
    ~CrashHandlerClient();

    static std::unique_ptr<CrashHandlerClient> start_handler(const QString& handler_path, const QString& database_path,
                                                             const QString& metrics_path, const QString& url,
                                                             const QList<std::pair<QString, QString>>& annotations,
                                                             const QStringList& arguments);
    // Captures the calling thread and asks the handler for a report; the process goes on.
    bool dump_without_crash();

private:
    CrashHandlerClient() = default;
    int socket_fd_ = -1;
    int handler_pid_ = 0;
};

} // namespace zorvan::desktop::crash_dump
