#pragma once

// Helpers shared by the release client's source files (not part of its interface).

#include "desktop_client/updates/desktop_update_client.h"

#include <QEventLoop>
#include <QNetworkReply>
#include <QString>
#include <QTimer>

#include <functional>

namespace zorvan::desktop::update_client_detail {

inline const QString kCancelled = QStringLiteral("Update work was cancelled.");

inline bool may_continue(const UpdateContinuePredicate& should_continue) {
    return !should_continue || should_continue();
}

bool is_sha256_hex(const QString& text);

// The package kind the latest-release query names for this build; empty when it names none.
QString release_query_package_kind(const DesktopBuildMetadata& build);

// Starts the deadline and runs `loop` until it quits, asking the caller before the wait and every poll interval;
// a caller that stops gets `abort_work`.
void run_cancellable_wait(QEventLoop& loop, QNetworkReply* reply, QTimer& deadline, int timeout_ms,
                          const UpdateContinuePredicate& should_continue, const std::function<void()>& abort_work);

inline int reply_status(const QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

template <typename Result>
Result failure(Result result, DesktopUpdateErrorCode code, const QString& message) {
    result.ok = false;
    result.error = code;
    result.message = message;
    return result;
}

} // namespace zorvan::desktop::update_client_detail
