#include "desktop_client/vault/vault_block_request.h"

#include "core/logging.h"
#include "desktop_client/files/desktop_upload_source.h"
#include "desktop_client/vault/vault_client.h"
#include "native_client/address_rule.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace zorvan::desktop::vault {

namespace {

constexpr int kPutDrainStepBytes = 16384;

const QString kSizeMismatch = QStringLiteral("Vault block response did not match the expected block size.");
const QString kSizeExceeded = QStringLiteral("Vault block response exceeded the expected block size.");

int http_status_of(const QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

bool stop_set(const VaultBlockGetOptions& options) {
    return (options.cancel != nullptr && options.cancel->load()) || (options.pause != nullptr && options.pause->load());
}

// Textual: the media type starts with "text/" or names json, xml or html.
bool textual_content_type(const QString& content_type) {
    const QString media = content_type.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    return media.startsWith(QLatin1String("text/")) || media.contains(QLatin1String("json")) ||
           media.contains(QLatin1String("xml")) || media.contains(QLatin1String("html"));
}

bool printable(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == 0xFFFD) return false;
        if (u < 0x20 && u != '\t' && u != '\n' && u != '\r') return false;
        if (u >= 0x7F && u <= 0x9F) return false;
    }
    return true;
}

std::optional<QString> error_body_detail(const QNetworkReply* reply, const QByteArray& body) {
    if (body.isEmpty()) return std::nullopt;
    const QString type = QString::fromLatin1(reply->rawHeader("Content-Type")).trimmed();
    if (!type.isEmpty() && !textual_content_type(type)) return std::nullopt;
    const QString text = QString::fromUtf8(body).trimmed();
    if (text.isEmpty() || !printable(text)) return std::nullopt;
    return text.left(kVaultBlockErrorDetailChars);
}

// The reply state one GET's handlers share.
struct BlockReplyState {
    QNetworkReply* reply = nullptr;
    QEventLoop* loop = nullptr;
    std::int64_t expected = 0;
    bool use_slice = false;
    std::span<char> slice;
    std::int64_t written = 0;
    QByteArray body;
    bool timed_out = false;
    bool headers_checked = false;
    QString error;

    void end_wait() {
        if (loop != nullptr) loop->quit();
    }

    void fail(const QString& message) {
        if (error.isEmpty()) error = message;
        if (!reply->isFinished()) reply->abort();
        end_wait();
    }

    void check_headers() {
        if (headers_checked) return;
        const int status = http_status_of(reply);
        if (!is_2xx(status)) return;
        headers_checked = true;
        const VaultBlockContentLength length = reply_content_length(reply);
        if (length.present && !length.valid) {
            fail(QStringLiteral("Vault block response Content-Length was invalid."));
            return;
        }
        if (length.valid && length.value != expected) {
            fail(QStringLiteral("Vault block response Content-Length did not match the expected block size."));
            return;
        }
        if (!use_slice) body.reserve(static_cast<qsizetype>(expected));
    }

    void read_body() {
        check_headers();
        if (!error.isEmpty()) return;
        const int status = http_status_of(reply);
        if (status == 0) return;
        if (is_2xx(status) && use_slice) {
            while (reply->bytesAvailable() > 0) {
                const qint64 available = reply->bytesAvailable();
                if (written + available > expected) {
                    fail(kSizeExceeded);
                    return;
                }
                const qint64 read = reply->read(slice.data() + written, available);
                if (read <= 0) break;
                written += read;
            }
            return;
        }
        const std::int64_t limit = is_2xx(status) ? expected : kVaultBlockErrorBodyBytes;
        char buffer[kVaultBlockReadBufferBytes];
        bool dropped = false;
        while (reply->bytesAvailable() > 0) {
            const std::int64_t room = limit - body.size();
            const qint64 want = std::min<qint64>({reply->bytesAvailable(), kVaultBlockReadBufferBytes, room + 1});
            const qint64 read = reply->read(buffer, want);
            if (read <= 0) break;
            const qint64 keep = std::min<qint64>(read, std::max<std::int64_t>(room, 0));
            body.append(buffer, static_cast<qsizetype>(keep));
            if (keep < read) {
                dropped = true;
                break;
            }
        }
        if (!dropped) return;
        if (is_2xx(status)) {
            fail(kSizeExceeded);
        } else {
            if (!reply->isFinished()) reply->abort();
            end_wait();
        }
    }
};

QString block_get_error_text(const QNetworkReply* reply, const BlockReplyState& state, int status,
                             std::int32_t timeout_ms) {
    if (state.timed_out) return network_timeout_message(timeout_ms);
    if (is_2xx(status)) return QStringLiteral("Connection closed");
    if (status != 0) {
        if (const std::optional<QString> detail = error_body_detail(reply, state.body)) {
            return QStringLiteral("GET failed %1: %2").arg(status).arg(*detail);
        }
        return QStringLiteral("GET failed %1.").arg(status);
    }
    const QString own = reply->errorString().trimmed();
    return own.isEmpty() ? QStringLiteral("Network error.") : own;
}

} // namespace

VaultBlockContentLength reply_content_length(const QNetworkReply* reply) {
    VaultBlockContentLength out;
    QList<QByteArray> values;
    for (const auto& [name, value] : reply->rawHeaderPairs()) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) values.append(value);
    }
    if (values.isEmpty()) return out;
    out.present = true;
    if (values.size() != 1) return out;
    const QByteArray text = values.first().trimmed();
    if (text.isEmpty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return out;
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok) return out;
    out.valid = true;
    out.value = value;
    return out;
}

bool is_retryable_http_status(int status) {
    return status == 401 || status == 403 || status == 408 || status == 425 || status == 429 ||
           (status >= 500 && status <= 599);
}

bool is_retryable_network_message(const QString& text) {
    const QString t = text.trimmed().toLower();
    bool status_retryable = false;
    if (t.startsWith(QLatin1String("get failed "))) {
        QString rest = t.mid(11).section(QLatin1Char(':'), 0, 0);
        rest.remove(QLatin1Char('.'));
        bool ok = false;
        const int status = rest.toInt(&ok);
        if (ok) status_retryable = is_retryable_http_status(status);
    }
    if (is_upload_source_in_use_message(text)) return true;
    if (status_retryable) return true;
    if (t.startsWith(QLatin1String("network timeout after "))) return true;
    if (t == QLatin1String("operation canceled")) return true;
    if (t.startsWith(QLatin1String("connection closed"))) return true;
    static const char* const kTransientParts[] = {
        "host not found",           "connection refused",        "network is unreachable",
        "temporary network failure", "remote host closed",       "ssl handshake failed",
        "tls initialization failed", "cloudflare could not parse", "origin web server sent a response",
    };
    for (const char* part : kTransientParts) {
        if (t.contains(QLatin1String(part))) return true;
    }
    return false;
}

bool is_retryable_prepare_failure(const VaultRequestOutcome& result) {
    const int status = result.http_status;
    if (status == 408 || status == 425 || status == 429) return true;
    if (status >= 500 && status <= 599) return true;
    if (status == 0) {
        return !result.error_message.trimmed().isEmpty() || is_retryable_network_message(result.error_message);
    }
    return is_retryable_network_message(result.error_message);
}

VaultBlockGetResult get_vault_block(QNetworkAccessManager& manager, const QUrl& url, std::int64_t expected_size,
                                    const VaultBlockGetOptions& options, std::span<char> slice, bool use_slice) {
    VaultBlockGetResult result;
    const bool url_ok = url.isValid() && native::is_allowed_bootstrap_url(url, options.allow_local_http);
    if (!url_ok || expected_size < kVaultBlockMinCipherBytes || expected_size > kVaultBlockMaxCipherBytes ||
        (use_slice && static_cast<std::int64_t>(slice.size()) != expected_size)) {
        result.error = url_ok ? QStringLiteral("Vault block size was outside the supported range.")
                              : QStringLiteral("Download URL was invalid.");
        return result;
    }
    QElapsedTimer clock;
    clock.start();
    QNetworkRequest request(url);
    QNetworkReply* reply = manager.get(request);
    reply->setReadBufferSize(kVaultBlockReadBufferBytes);

    BlockReplyState state;
    state.reply = reply;
    state.expected = expected_size;
    state.use_slice = use_slice;
    state.slice = slice;
    QEventLoop loop;
    state.loop = &loop;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&state] { state.check_headers(); });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&state] { state.read_body(); });
    QObject::connect(reply, &QNetworkReply::finished, &loop, [&state] {
        state.read_body();
        state.end_wait();
    });
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, [&state] {
        state.timed_out = true;
        if (!state.reply->isFinished()) state.reply->abort();
        state.end_wait();
    });
    QTimer poll;
    if (options.cancel != nullptr || options.pause != nullptr) {
        poll.setInterval(kVaultBlockStopPollMs);
        QObject::connect(&poll, &QTimer::timeout, &loop, [&state, &options] {
            if (!stop_set(options)) return;
            if (!state.reply->isFinished()) state.reply->abort();
            state.end_wait();
        });
        poll.start();
    }
    timeout.start(std::max(0, options.timeout_ms));
    if (!reply->isFinished() && state.error.isEmpty()) loop.exec();
    state.loop = nullptr;
    timeout.stop();
    poll.stop();
    state.read_body();
    if (!reply->isFinished()) reply->abort();

    const int status = http_status_of(reply);
    const QNetworkReply::NetworkError network_error = reply->error();
    const std::int64_t received = use_slice ? state.written : state.body.size();
    if (state.error.isEmpty() && !state.timed_out && network_error == QNetworkReply::NoError && is_2xx(status) &&
        received != expected_size) {
        state.error = kSizeMismatch;
    }
    const bool ok = state.error.isEmpty() && !state.timed_out && network_error == QNetworkReply::NoError &&
                    is_2xx(status);
    ZV_LOG_INFO("desktop_vault_transfer get_block transfer_fp={} endpoint={} status={} network_error={} timed_out={} "
                "elapsed_ms={}",
                log_fingerprint(options.transfer_id, 12), log_text(url), status, static_cast<int>(network_error),
                state.timed_out, clock.elapsed());
    result.received = received;
    if (ok) {
        result.ok = true;
        if (!use_slice) result.body = std::move(state.body);
    } else {
        result.error = state.error.isEmpty() ? block_get_error_text(reply, state, status, options.timeout_ms)
                                             : state.error;
        result.retryable = state.timed_out || status == 0 || is_retryable_http_status(status) ||
                           (is_2xx(status) && result.error == kSizeMismatch);
    }
    reply->disconnect();
    delete reply;
    return result;
}

VaultBlockPutResult put_vault_block(QNetworkAccessManager& manager, const QUrl& url,
                                    const QList<QPair<QString, QString>>& required_headers, QByteArrayView body,
                                    const VaultBlockGetOptions& options) {
    VaultBlockPutResult result;
    if (!url.isValid() || !native::is_allowed_bootstrap_url(url, options.allow_local_http)) {
        result.error = QStringLiteral("Upload URL was invalid.");
        return result;
    }
    QNetworkRequest request(url);
    for (const auto& [name, value] : required_headers) request.setRawHeader(name.toUtf8(), value.toUtf8());
    if (!request.hasRawHeader("Content-Type")) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    }
    QElapsedTimer clock;
    clock.start();
    // The body is streamed from the block's own storage, not copied again.
    const QByteArray raw = QByteArray::fromRawData(body.data(), body.size());
    QBuffer device;
    device.setData(raw);
    if (!device.open(QIODevice::ReadOnly)) {
        result.error = QStringLiteral("Could not read the Vault upload block.");
        return result;
    }
    request.setHeader(QNetworkRequest::ContentLengthHeader, static_cast<qlonglong>(body.size()));
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    QNetworkReply* reply = manager.put(request, &device);
    reply->setReadBufferSize(kVaultBlockReadBufferBytes);

    QByteArray collected;
    const auto drain = [reply, &collected] {
        char buffer[kPutDrainStepBytes];
        while (reply->isOpen() && reply->bytesAvailable() > 0) {
            const qint64 read = reply->read(buffer, kPutDrainStepBytes);
            if (read <= 0) break;
            const qint64 keep = std::min<qint64>(read, kVaultBlockErrorBodyBytes - collected.size());
            if (keep > 0) collected.append(buffer, static_cast<qsizetype>(keep));
        }
    };
    QEventLoop loop;
    bool timed_out = false;
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, drain);
    QObject::connect(reply, &QNetworkReply::finished, &loop, [&] {
        drain();
        loop.quit();
    });
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        if (!reply->isFinished()) reply->abort();
        loop.quit();
    });
    QTimer poll;
    if (options.cancel != nullptr || options.pause != nullptr) {
        poll.setInterval(kVaultBlockStopPollMs);
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (!stop_set(options)) return;
            if (!reply->isFinished()) reply->abort();
            loop.quit();
        });
        poll.start();
    }
    // Not restarted by progress: it bounds the whole PUT, the body upload included.
    timeout.start(std::max(0, options.timeout_ms));
    if (!reply->isFinished()) loop.exec();
    timeout.stop();
    poll.stop();
    if (!reply->isFinished()) reply->abort();
    drain();

    const int status = http_status_of(reply);
    const QNetworkReply::NetworkError network_error = reply->error();
    result.ok = network_error == QNetworkReply::NoError && is_2xx(status);
    result.timed_out = timed_out;
    result.http_status = status;
    ZV_LOG_INFO("desktop_vault_transfer put_block transfer_fp={} endpoint={} status={} network_error={} timed_out={} "
                "elapsed_ms={}",
                log_fingerprint(options.transfer_id, 12), log_text(url), status, static_cast<int>(network_error),
                timed_out, clock.elapsed());
    if (!result.ok) {
        if (timed_out) {
            result.error = network_timeout_message(options.timeout_ms);
        } else if (status == 0) {
            result.error = reply->errorString();
        } else {
            result.error = QStringLiteral("PUT failed %1: %2")
                               .arg(status)
                               .arg(QString::fromUtf8(collected).left(kVaultBlockErrorDetailChars));
        }
    }
    reply->disconnect();
    delete reply;
    return result;
}

} // namespace zorvan::desktop::vault
