#pragma once

// A finished reply of one GET on this thread's event loop, with its body read.

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <memory>

namespace zorvan::test_support {

struct FetchedReply {
    std::unique_ptr<QNetworkReply> reply;
    QByteArray body;
};

inline FetchedReply fetch(QNetworkAccessManager& manager, const QUrl& url) {
    FetchedReply fetched;
    fetched.reply.reset(manager.get(QNetworkRequest(url)));
    QEventLoop loop;
    QObject::connect(fetched.reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!fetched.reply->isFinished()) {
        loop.exec();
    }
    fetched.body = fetched.reply->readAll();
    return fetched;
}

} // namespace zorvan::test_support
