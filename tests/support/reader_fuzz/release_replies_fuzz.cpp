// The release service's replies, handed to the update client through its own network manager, so the
// status, body and headers take the path a real reply takes.

#include "reader_fuzz.h"

#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/updates/desktop_update_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

using namespace zorvan::desktop;

namespace {

class CannedReply : public QNetworkReply {
public:
    CannedReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request, int status,
                QByteArray body)
        : body_(std::move(body))
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(operation);
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        setHeader(QNetworkRequest::ContentLengthHeader, body_.size());
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        QTimer::singleShot(0, this, [this] {
            emit metaDataChanged();
            emit readyRead();
            setFinished(true);
            emit finished();
        });
    }

    void abort() override {}
    qint64 bytesAvailable() const override { return body_.size() - offset_ + QNetworkReply::bytesAvailable(); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* out, qint64 max) override
    {
        const qint64 count = std::min<qint64>(max, body_.size() - offset_);
        std::memcpy(out, body_.constData() + offset_, static_cast<std::size_t>(count));
        offset_ += count;
        return count;
    }

private:
    QByteArray body_;
    qint64 offset_ = 0;
};

class CannedManager : public QNetworkAccessManager {
public:
    int status = 200;
    QByteArray body;

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request, QIODevice*) override
    {
        return new CannedReply(operation, request, status, body);
    }
};

} // namespace

ZV_FUZZ_TARGET(release_replies)
{
    zorvan::fuzz::ensure_core_application();
    if (size < 1) {
        return 0;
    }
    // The first byte picks the status class; the rest is the body.
    static const int kStatuses[] = {200, 200, 200, 201, 400, 401, 404, 409, 429, 500, 503, 302};
    static CannedManager manager;
    manager.status = kStatuses[data[0] % std::size(kStatuses)];
    manager.body = zorvan::fuzz::bytes_of(data + 1, size - 1);

    DesktopUpdateClientConfig config;
    config.site_base_url = QUrl(QStringLiteral("https://updates.invalid"));
    config.request_timeout_ms = 5000;
    DesktopUpdateClient client(config, &manager);
    const DesktopBuildMetadata build =
        make_desktop_build_metadata("2.3.4", 404, "macos", "arm64", "pkg", "beta", "self_hosted", "");

    const DesktopUpdateCheckResult check = client.check_latest_release(build, {});
    ZV_FUZZ_CHECK(check.ok || !check.message.isEmpty());
    if (check.ok) {
        ZV_FUZZ_CHECK(!(check.update_available && check.mandatory && check.latest_version_code <= 404));
        select_primary_update_asset(check);
    }
    const DesktopUpdateDownloadTicket ticket = client.request_download_ticket(build, QStringLiteral("asset-1"), {});
    ZV_FUZZ_CHECK(ticket.ok || !ticket.message.isEmpty());
    if (ticket.ok) {
        ZV_FUZZ_CHECK(ticket.download_url.isValid() && ticket.sha256.size() == 64);
    }
    return 0;
}
