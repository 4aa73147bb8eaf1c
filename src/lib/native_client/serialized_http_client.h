#pragma once

// A blocking HTTP lane: callers on any thread (but the lane's own) hand over a complete request
// and wait for its response, one request at a time per lane, on a private "NativeHttp" thread
// that owns the network access manager.

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class QNetworkAccessManager;

namespace zorvan::native {

// Any value other than Get and Delete is sent as POST.
enum class NativeHttpVerb : int {
    Get = 0,
    Post = 1,
    Delete = 2,
};

struct NativeHttpResponse {
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> raw_headers;
    QUrl url;
    std::int32_t status = 0;
    std::int32_t network_error = 0;
    QString error;
    std::int64_t elapsed_ms = 0;
};

class SerializedHttpWorker;

class SerializedHttpClient {
public:
    explicit SerializedHttpClient(QNetworkAccessManager* manager = nullptr);
    // Must run on the thread that built the lane; waits for a request in flight.
    ~SerializedHttpClient();

    SerializedHttpClient(const SerializedHttpClient&) = delete;
    SerializedHttpClient& operator=(const SerializedHttpClient&) = delete;

    // max_bytes < 0: no size limit. timeout_ms <= 0 behaves as 1 ms.
    NativeHttpResponse execute(NativeHttpVerb verb, const QNetworkRequest& request, const QByteArray& body,
                               int timeout_ms, std::int64_t max_bytes);
    NativeHttpResponse get(const QNetworkRequest& request, int timeout_ms, std::int64_t max_bytes);
    NativeHttpResponse post(const QNetworkRequest& request, const QByteArray& body, int timeout_ms,
                            std::int64_t max_bytes);
    NativeHttpResponse delete_resource(const QNetworkRequest& request, int timeout_ms, std::int64_t max_bytes);

private:
    QThread* owner_thread = nullptr;
    QPointer<QNetworkAccessManager> adopted_manager;
    QPointer<QObject> adopted_manager_parent;
    QThread thread;
    std::unique_ptr<SerializedHttpWorker> worker;
    std::mutex mutex;
};

std::unique_ptr<SerializedHttpClient> make_serialized_http_client(QNetworkAccessManager* manager = nullptr);

struct NativeClientConfig {
    QUrl base_url;
    QString session_cookie;
    std::function<void(const QString&)> on_session_cookie_changed;
    int timeout_ms = 15000;
};

// Each config runs its own lane, so a client built from it never queues behind another client.
struct NativeClientHttpConfig : NativeClientConfig {
    explicit NativeClientHttpConfig(NativeClientConfig config);

    std::unique_ptr<SerializedHttpClient> lane;
};

} // namespace zorvan::native
