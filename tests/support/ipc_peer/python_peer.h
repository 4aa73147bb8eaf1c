#pragma once

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <functional>

namespace zorvan::desktop::ipc::test {

// The independent Python peer as a child process; its stdout carries JSON lines.
class PythonPeer {
public:
    explicit PythonPeer(const QStringList& arguments) {
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(QStringLiteral("/usr/bin/python3"),
                       QStringList{QStringLiteral(ZV_SOURCE_DIR "/tests/support/ipc_peer/zv_ipc_peer.py")} + arguments);
        process_.waitForStarted(5000);
    }
    ~PythonPeer() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // The next JSON line on stdout, waiting up to `timeout_ms`.
    QJsonObject next_line(int timeout_ms = 30000) {
        QDeadlineTimer deadline(timeout_ms);
        while (!process_.canReadLine()) {
            if (deadline.hasExpired() || (process_.state() == QProcess::NotRunning && !process_.canReadLine())) {
                return {};
            }
            process_.waitForReadyRead(20);
        }
        return QJsonDocument::fromJson(process_.readLine()).object();
    }
    // Lines until one satisfies `match`.
    QJsonObject line_where(const std::function<bool(const QJsonObject&)>& match, int timeout_ms = 30000) {
        QDeadlineTimer deadline(timeout_ms);
        while (!deadline.hasExpired()) {
            const QJsonObject line = next_line(int(std::max<qint64>(1, deadline.remainingTime())));
            if (line.isEmpty()) {
                return {};
            }
            if (match(line)) {
                return line;
            }
        }
        return {};
    }
    // Takes the lines already printed, without waiting; true once one matches.
    bool saw(const std::function<bool(const QJsonObject&)>& match) {
        while (process_.canReadLine()) {
            seen_ << QJsonDocument::fromJson(process_.readLine()).object();
        }
        process_.waitForReadyRead(0);
        return std::any_of(seen_.begin(), seen_.end(), match);
    }
    QProcess& process() { return process_; }

private:
    QProcess process_;
    QList<QJsonObject> seen_;
};

}  // namespace zorvan::desktop::ipc::test
