#include "desktop_app/desktop_agent_launch_manager.h"

#include "desktop_client/config/desktop_config.h"
#include "desktop_client/credentials/desktop_ipc_auth_secret.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_client.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

#include <memory>

namespace zorvan::desktop {

namespace {

constexpr int kFingerprintLength = 12;
constexpr int kSha256HexLength = 64;

constexpr int kFirstProbeConnectTimeoutMs = 250;
constexpr int kFirstProbeRequestTimeoutMs = 750;
constexpr int kWaitProbeConnectTimeoutMs = 250;
constexpr int kWaitProbeRequestTimeoutMs = 1000;
constexpr int kWaitProbeIntervalMs = 100;
constexpr int kReleaseBudgetMs = 2500;

constexpr int kShutdownConnectTimeoutMs = 300;
constexpr int kShutdownRequestTimeoutMs = 1500;

constexpr int kLegacyConnectTimeoutMs = 300;
constexpr int kLegacyFlushTimeoutMs = 1000;
constexpr int kLegacyAnswerTimeoutMs = 1500;
constexpr int kLegacyReadSliceMs = 50;
constexpr char kLegacyShutdownId[] = "legacy-shutdown-for-update";

constexpr int kReleaseProbeTimeoutMs = 100;
constexpr int kReleaseProbeIntervalMs = 50;

constexpr char kShutdownForUpdateMethod[] = "agent.shutdownForUpdate";

bool is_blank(const QString& text) {
    return text.trimmed().isEmpty();
}

void set_error(QString* error, const QString& text) {
    if (error != nullptr) {
        *error = text;
    }
}

QString hello_text(const QJsonObject& hello, const char* key) {
    const QJsonValue value = hello.value(QLatin1String(key));
    return value.isString() ? value.toString().trimmed() : QString();
}

QString reported_fingerprint(const QJsonObject& hello) {
    return hello_text(hello, "executable_sha256").left(kFingerprintLength).toLower();
}

bool is_well_formed_sha256(const QString& hash) {
    if (hash.size() != kSha256HexLength) {
        return false;
    }
    for (const QChar c : hash) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')))) {
            return false;
        }
    }
    return true;
}

bool is_executable_file(const QString& path) {
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.isExecutable();
}

} // namespace

QString agent_identity_verdict_name(AgentIdentityVerdict verdict) {
    switch (verdict) {
    case AgentIdentityVerdict::match:
        return QStringLiteral("match");
    case AgentIdentityVerdict::missing_identity:
        return QStringLiteral("missing_identity");
    case AgentIdentityVerdict::path_mismatch:
        return QStringLiteral("path_mismatch");
    case AgentIdentityVerdict::hash_mismatch:
        return QStringLiteral("hash_mismatch");
    }
    return QStringLiteral("unknown");
}

QString find_agent_executable(QString* error) {
    const QString configured = qEnvironmentVariable("ZV_AGENT_PATH").trimmed();
    if (!configured.isEmpty()) {
        if (is_executable_file(configured)) {
            set_error(error, QString());
            return configured;
        }
        set_error(error, QStringLiteral("ZV_AGENT_PATH does not point to an executable: %1").arg(configured));
        return {};
    }
    const QString beside = QCoreApplication::applicationDirPath() + QLatin1Char('/') + agent_executable_file_name();
    if (is_executable_file(beside)) {
        set_error(error, QString());
        return beside;
    }
    set_error(error, QStringLiteral("Zorvanta Agent executable was not found beside the desktop executable"));
    return {};
}

AgentLaunchOutcome probe_agent_hello(const QString& endpoint, const QByteArray& key, int connect_timeout_ms,
                                     int request_timeout_ms) {
    AgentLaunchOutcome outcome;
    outcome.endpoint = endpoint;
    const ipc::RpcResponse response = ipc::call_blocking_once(endpoint, QStringLiteral("agent.hello"), QJsonObject(),
                                                              connect_timeout_ms, request_timeout_ms, key);
    if (!response.valid) {
        outcome.error = response.parse_error;
    } else if (!response.ok) {
        outcome.error = response.error_message;
    } else {
        outcome.connected = true;
        outcome.hello = response.result;
    }
    return outcome;
}

AgentLaunchOutcome ipc_key_unavailable_outcome(const QString& endpoint, const QString& key_error) {
    AgentLaunchOutcome outcome;
    outcome.endpoint = endpoint;
    outcome.error = is_blank(key_error) ? QStringLiteral("Agent IPC authentication is not available.") : key_error;
    return outcome;
}

bool is_ipc_timeout_error(const QString& error) {
    const QString trimmed = error.trimmed();
    return trimmed == QLatin1String("IPC request timed out") ||
           trimmed == QLatin1String("IPC encryption handshake timed out.") ||
           trimmed == QLatin1String("IPC authentication handshake timed out.");
}

bool is_ipc_channel_security_error(const QString& error) {
    return error.contains(QLatin1String("IPC authentication"), Qt::CaseInsensitive) ||
           error.contains(QLatin1String("IPC encryption"), Qt::CaseInsensitive);
}

bool is_legacy_ipc_endpoint_error(const QString& error) {
    return error.contains(QLatin1String("legacy authenticated IPC endpoint"), Qt::CaseInsensitive);
}

AgentIdentityVerdict compare_agent_identity(const QJsonObject& hello, const AgentExecutableIdentity& expected) {
    const QString reported_path = hello_text(hello, "executable_path");
    const QString reported_hash = hello_text(hello, "executable_sha256").toLower();
    if (reported_path.isEmpty() || !is_well_formed_sha256(reported_hash)) {
        return AgentIdentityVerdict::missing_identity;
    }
    if (!same_executable_path(reported_path, expected.path)) {
        return AgentIdentityVerdict::path_mismatch;
    }
    return reported_hash == expected.sha256.toLower() ? AgentIdentityVerdict::match
                                                      : AgentIdentityVerdict::hash_mismatch;
}

bool request_agent_shutdown_for_update(const QString& endpoint, const QByteArray& key, QString* error) {
    const ipc::RpcResponse response =
        ipc::call_blocking_once(endpoint, QString::fromLatin1(kShutdownForUpdateMethod), QJsonObject(),
                                kShutdownConnectTimeoutMs, kShutdownRequestTimeoutMs, key);
    if (response.valid && response.ok) {
        set_error(error, QString());
        return true;
    }
    set_error(error, response.valid ? response.error_message : response.parse_error);
    return false;
}

bool request_legacy_agent_shutdown(const QString& endpoint, const QByteArray& key, QString* error) {
    QLocalSocket socket;
    socket.connectToServer(ipc::local_socket_path_for_endpoint(endpoint), QIODevice::ReadWrite);
    if (!socket.waitForConnected(kLegacyConnectTimeoutMs)) {
        set_error(error, socket.errorString());
        return false;
    }
    const QJsonObject request = ipc::sign_ipc_request(
        ipc::make_request(QString::fromLatin1(kLegacyShutdownId), QString::fromLatin1(kShutdownForUpdateMethod),
                          QJsonObject()),
        key);
    const QByteArray frame = ipc::encode_json_frame(request);
    if (socket.write(frame) != frame.size() ||
        (!socket.waitForBytesWritten(kLegacyFlushTimeoutMs) && socket.bytesToWrite() > 0)) {
        const QString text = socket.errorString();
        set_error(error, text.isEmpty() ? QStringLiteral("Failed to write legacy IPC shutdown request.") : text);
        return false;
    }

    QElapsedTimer timer;
    timer.start();
    QByteArray buffer;
    ipc::IpcAuthReplayCache replay_cache(ipc::kIpcReplayCacheCapacity);
    while (timer.elapsed() < kLegacyAnswerTimeoutMs) {
        if (socket.bytesAvailable() > 0) {
            buffer.append(socket.readAll());
        }
        while (true) {
            const ipc::IpcJsonFrameRead read = ipc::take_json_frame(buffer);
            if (read.status == ipc::IpcFrameStatus::incomplete) {
                break;
            }
            if (read.status == ipc::IpcFrameStatus::error) {
                set_error(error, read.error);
                return false;
            }
            if (ipc::is_event_message(read.object)) {
                continue;
            }
            const ipc::IpcAuthStatus auth =
                ipc::authenticate_ipc_response(read.object, key, replay_cache, ipc::kIpcAuthWindowMs);
            if (!auth.ok) {
                set_error(error, auth.error_message);
                return false;
            }
            const ipc::RpcResponse response = ipc::parse_response(read.object);
            if (!response.valid) {
                set_error(error, response.parse_error);
                return false;
            }
            if (response.id == QLatin1String(kLegacyShutdownId)) {
                set_error(error, response.ok ? QString() : response.error_message);
                return response.ok;
            }
        }
        if (socket.state() != QLocalSocket::ConnectedState) {
            // The agent closed the connection while it was stopping.
            set_error(error, QString());
            return true;
        }
        socket.waitForReadyRead(kLegacyReadSliceMs);
    }
    if (socket.state() == QLocalSocket::ConnectedState) {
        set_error(error, QStringLiteral("Timed out waiting for legacy IPC shutdown acknowledgement."));
        return false;
    }
    set_error(error, QString());
    return true;
}

bool wait_for_agent_endpoint_release(const QString& endpoint, int budget_ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < budget_ms) {
        if (!ipc::LocalRpcServer::endpoint_has_live_server(endpoint, kReleaseProbeTimeoutMs)) {
            return true;
        }
        QThread::msleep(kReleaseProbeIntervalMs);
    }
    return !ipc::LocalRpcServer::endpoint_has_live_server(endpoint, kReleaseProbeTimeoutMs);
}

QStringList agent_launch_arguments(const DesktopConfig& config) {
    QStringList arguments;
    if (config.config_source != DesktopConfigSource::default_ && !is_blank(config.config_path)) {
        arguments << QStringLiteral("--config") << config.config_path;
    }
    if (!is_blank(config.profile_id)) {
        arguments << QStringLiteral("--profile") << config.profile_id;
    }
    return arguments;
}

AgentLaunchOutcome launch_or_replace_agent(const DesktopConfig& config, int wait_budget_ms) {
    const QString endpoint = ipc::endpoint_name_for_scope(config.profile_id);

    QByteArray key;
    {
        const std::unique_ptr<SecureStore> store =
            make_secure_store(secure_store_service_name(config.profile_id), config.secure_store_timeout_ms);
        QString key_error;
        key = load_or_create_ipc_auth_key(store.get(), &key_error);
        if (key.size() != ipc::kIpcSecretBytes) {
            return ipc_key_unavailable_outcome(endpoint, key_error);
        }
    }

    AgentLaunchOutcome probe =
        probe_agent_hello(endpoint, key, kFirstProbeConnectTimeoutMs, kFirstProbeRequestTimeoutMs);
    if (!probe.connected && is_ipc_timeout_error(probe.error)) {
        // Something owns the endpoint but is slow: a second agent would only find it taken.
        probe.start_pending = true;
        return probe;
    }
    const bool legacy = is_legacy_ipc_endpoint_error(probe.error);
    if (!probe.connected && is_ipc_channel_security_error(probe.error) && !legacy) {
        return probe;
    }

    QString discovery_error;
    const QString executable = find_agent_executable(&discovery_error);
    if (executable.isEmpty()) {
        probe.connected = false;
        probe.error = discovery_error;
        return probe;
    }

    const AgentExecutableIdentity expected = expected_agent_identity(executable);
    probe.path = expected.path;
    probe.expected_fp = expected.fingerprint();
    if (!expected.is_valid()) {
        probe.connected = false;
        probe.error = QStringLiteral("Could not identify Zorvanta Agent: %1").arg(expected.error);
        return probe;
    }

    QString reason;
    bool replaced = false;
    if (probe.connected) {
        probe.reported_path = hello_text(probe.hello, "executable_path");
        probe.reported_fp = reported_fingerprint(probe.hello);
        const AgentIdentityVerdict verdict = compare_agent_identity(probe.hello, expected);
        if (verdict == AgentIdentityVerdict::match) {
            return probe;
        }
        reason = agent_identity_verdict_name(verdict);
        QString shutdown_error;
        request_agent_shutdown_for_update(endpoint, key, &shutdown_error);
        if (!wait_for_agent_endpoint_release(endpoint, kReleaseBudgetMs)) {
            // A wrong agent that keeps the endpoint is left running.
            probe.connected = false;
            probe.replacement_reason = reason;
            probe.replaced_path = probe.reported_path;
            probe.replaced_fp = probe.reported_fp;
            probe.error = is_blank(shutdown_error)
                              ? QStringLiteral("Zorvanta Agent did not release the IPC endpoint for replacement.")
                              : QStringLiteral("Failed to replace mismatched Zorvanta Agent: %1").arg(shutdown_error);
            return probe;
        }
        replaced = true;
    }

    if (legacy) {
        QString shutdown_error;
        request_legacy_agent_shutdown(endpoint, key, &shutdown_error);
        if (!wait_for_agent_endpoint_release(endpoint, kReleaseBudgetMs)) {
            probe.error = is_blank(shutdown_error)
                              ? QStringLiteral("Legacy Zorvanta Agent did not release the IPC endpoint for restart.")
                              : QStringLiteral("Failed to shut down legacy Zorvanta Agent: %1").arg(shutdown_error);
            return probe;
        }
        reason = QStringLiteral("legacy_transport");
        replaced = true;
    }

    const QStringList arguments = agent_launch_arguments(config);
    const QString working_directory = QFileInfo(executable).absolutePath();

    AgentLaunchOutcome prepared;
    prepared.endpoint = endpoint;
    prepared.path = expected.path;
    prepared.reported_path = probe.reported_path;
    prepared.reported_fp = probe.reported_fp;
    prepared.expected_fp = expected.fingerprint();
    if (replaced) {
        prepared.replaced_path = probe.reported_path;
        prepared.replaced_fp = probe.reported_fp;
        prepared.replaced_existing = true;
    }
    prepared.replacement_reason = reason;

    prepared.started = start_agent_detached(executable, arguments, working_directory);
    if (!prepared.started) {
        prepared.error = QStringLiteral("Failed to start Zorvanta Agent: %1").arg(executable);
        return prepared;
    }

    QElapsedTimer timer;
    timer.start();
    QString last_error = probe.error;
    while (timer.elapsed() < wait_budget_ms) {
        AgentLaunchOutcome answer =
            probe_agent_hello(endpoint, key, kWaitProbeConnectTimeoutMs, kWaitProbeRequestTimeoutMs);
        if (answer.connected) {
            answer.started = true;
            answer.path = prepared.path;
            answer.expected_fp = prepared.expected_fp;
            answer.reported_path = hello_text(answer.hello, "executable_path");
            answer.reported_fp = reported_fingerprint(answer.hello);
            answer.replaced_path = prepared.replaced_path;
            answer.replaced_fp = prepared.replaced_fp;
            answer.replaced_existing = prepared.replaced_existing;
            answer.replacement_reason = prepared.replacement_reason;
            const AgentIdentityVerdict verdict = compare_agent_identity(answer.hello, expected);
            if (verdict != AgentIdentityVerdict::match) {
                answer.connected = false;
                answer.error = QStringLiteral("Started Zorvanta Agent reported a mismatched executable identity: %1")
                                   .arg(agent_identity_verdict_name(verdict));
            }
            return answer;
        }
        last_error = answer.error;
        QThread::msleep(kWaitProbeIntervalMs);
    }
    prepared.start_pending = true;
    prepared.error = last_error.isEmpty() ? QStringLiteral("Timed out waiting for Zorvanta Agent") : last_error;
    return prepared;
}

} // namespace zorvan::desktop
