#include "native_client/serialized_http_client.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <condition_variable>

namespace zorvan::native {

namespace {

constexpr int kUnknownNetworkError = QNetworkReply::UnknownNetworkError;   // 99
constexpr int kSizeExceededNetworkError = QNetworkReply::UnknownContentError; // 299
const char kLaneUnavailableText[] = "Native network lane is unavailable";
const char kSizeExceededText[] = "Network response exceeded the allowed size";
const char kTimedOutText[] = "Network request timed out";

struct PendingResponse {
    std::mutex mutex;
    std::condition_variable condition;
    NativeHttpResponse response;
    bool done = false;
};

NativeHttpResponse lane_unavailable_response() {
    NativeHttpResponse response;
    response.network_error = kUnknownNetworkError;
    response.error = QString::fromLatin1(kLaneUnavailableText);
    return response;
}

// Lives as a child of the reply it watches, on the lane thread; completes the request once.
class PendingNetworkReply : public QObject {
public:
    PendingNetworkReply(QNetworkReply* watched, std::shared_ptr<PendingResponse> shared, int timeout_ms,
                        std::int64_t limit)
        : QObject(watched), reply(watched), pending(std::move(shared)), max_bytes(limit) {
        elapsed.start();
        if (max_bytes >= 0) {
            reply->setReadBufferSize(max_bytes + 1);
            QObject::connect(reply, &QNetworkReply::readyRead, this, [this] { read_available(); });
        }
        timer.setSingleShot(true);
        QObject::connect(reply, &QNetworkReply::finished, this, [this] { finish(); });
        QObject::connect(&timer, &QTimer::timeout, this, [this] {
            timed_out = true;
            reply->abort();
        });
        timer.start(timeout_ms > 0 ? timeout_ms : 1);
        if (reply->isFinished()) {
            QMetaObject::invokeMethod(this, [this] { finish(); }, Qt::QueuedConnection);
        }
    }

    void read_available() {
        if (size_exceeded || !reply->isOpen()) {
            return;
        }
        if (max_bytes < 0) {
            body.append(reply->readAll());
            return;
        }
        const std::int64_t remaining = max_bytes - body.size();
        QByteArray chunk = reply->read(remaining + 1);
        if (chunk.size() > remaining) {
            size_exceeded = true;
            reply->abort();
            return;
        }
        body.append(chunk);
    }

    void finish() {
        if (finished) {
            return;
        }
        finished = true;
        timer.stop();
        read_available();

        NativeHttpResponse response;
        response.body = std::move(body);
        response.raw_headers = reply->rawHeaderPairs();
        response.url = reply->url();
        response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        response.network_error = size_exceeded ? kSizeExceededNetworkError : static_cast<int>(reply->error());
        if (size_exceeded) {
            response.error = QString::fromLatin1(kSizeExceededText);
        } else if (timed_out) {
            response.error = QString::fromLatin1(kTimedOutText);
        } else {
            response.error = reply->errorString();
        }
        response.elapsed_ms = elapsed.elapsed();
        reply->deleteLater();

        {
            std::lock_guard lock(pending->mutex);
            pending->response = std::move(response);
            pending->done = true;
        }
        pending->condition.notify_one();
    }

private:
    QNetworkReply* reply;
    std::shared_ptr<PendingResponse> pending;
    QElapsedTimer elapsed;
    QTimer timer;
    QByteArray body;
    std::int64_t max_bytes;
    bool size_exceeded = false;
    bool timed_out = false;
    bool finished = false;
};

} // namespace

// Lives on the lane thread while the lane runs.
class SerializedHttpWorker : public QObject {
public:
    explicit SerializedHttpWorker(QNetworkAccessManager* adopted) : manager(adopted) {}

    void perform(NativeHttpVerb verb, const QNetworkRequest& request, const QByteArray& body, int timeout_ms,
                 std::int64_t max_bytes, std::shared_ptr<PendingResponse> pending) {
        if (manager.isNull()) {
            manager = new QNetworkAccessManager(this);
        }
        QNetworkReply* reply = nullptr;
        if (verb == NativeHttpVerb::Get) {
            reply = manager->get(request);
        } else if (verb == NativeHttpVerb::Delete) {
            reply = manager->deleteResource(request);
        } else {
            reply = manager->post(request, body);
        }
        new PendingNetworkReply(reply, std::move(pending), timeout_ms, max_bytes);
    }

    QPointer<QNetworkAccessManager> manager;
};

SerializedHttpClient::SerializedHttpClient(QNetworkAccessManager* manager) {
    owner_thread = QThread::currentThread();
    if (manager != nullptr && manager->thread() == owner_thread) {
        adopted_manager = manager;
        adopted_manager_parent = manager->parent();
        manager->setParent(nullptr);
    }
    worker = std::make_unique<SerializedHttpWorker>(adopted_manager.data());
    worker->moveToThread(&thread);
    if (!adopted_manager.isNull()) {
        adopted_manager->moveToThread(&thread);
    }
    thread.setObjectName(QStringLiteral("NativeHttp"));
    thread.start(QThread::InheritPriority);
}

SerializedHttpClient::~SerializedHttpClient() {
    std::lock_guard lock(mutex);
    if (thread.isRunning()) {
        SerializedHttpWorker* lane_worker = worker.get();
        QThread* home = owner_thread;
        QMetaObject::invokeMethod(
            lane_worker,
            [lane_worker, home] {
                QNetworkAccessManager* used = lane_worker->manager.data();
                if (used != nullptr && used->parent() != lane_worker) {
                    used->moveToThread(home);
                }
                lane_worker->moveToThread(home);
            },
            Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
    if (!adopted_manager.isNull() && !adopted_manager_parent.isNull()) {
        adopted_manager->setParent(adopted_manager_parent.data());
    }
    worker.reset();
}

NativeHttpResponse SerializedHttpClient::execute(NativeHttpVerb verb, const QNetworkRequest& request,
                                                 const QByteArray& body, int timeout_ms, std::int64_t max_bytes) {
    std::lock_guard lane_lock(mutex);
    if (!thread.isRunning() || QThread::currentThread() == &thread) {
        return lane_unavailable_response();
    }
    auto pending = std::make_shared<PendingResponse>();
    SerializedHttpWorker* lane_worker = worker.get();
    const bool posted = QMetaObject::invokeMethod(
        lane_worker,
        [verb, request, body, timeout_ms, max_bytes, pending, lane_worker] {
            lane_worker->perform(verb, request, body, timeout_ms, max_bytes, pending);
        },
        Qt::QueuedConnection);
    if (!posted) {
        return lane_unavailable_response();
    }
    std::unique_lock wait_lock(pending->mutex);
    pending->condition.wait(wait_lock, [&] { return pending->done; });
    return std::move(pending->response);
}

NativeHttpResponse SerializedHttpClient::get(const QNetworkRequest& request, int timeout_ms,
                                             std::int64_t max_bytes) {
    return execute(NativeHttpVerb::Get, request, {}, timeout_ms, max_bytes);
}

NativeHttpResponse SerializedHttpClient::post(const QNetworkRequest& request, const QByteArray& body,
                                              int timeout_ms, std::int64_t max_bytes) {
    return execute(NativeHttpVerb::Post, request, body, timeout_ms, max_bytes);
}

NativeHttpResponse SerializedHttpClient::delete_resource(const QNetworkRequest& request, int timeout_ms,
                                                         std::int64_t max_bytes) {
    return execute(NativeHttpVerb::Delete, request, {}, timeout_ms, max_bytes);
}

std::unique_ptr<SerializedHttpClient> make_serialized_http_client(QNetworkAccessManager* manager) {
    return std::make_unique<SerializedHttpClient>(manager);
}

NativeClientHttpConfig::NativeClientHttpConfig(NativeClientConfig config)
    : NativeClientConfig(std::move(config)), lane(make_serialized_http_client()) {}

} // namespace zorvan::native
