#include "desktop_app/windows_update_helper/product_closing.h"

#include "desktop_app/windows_update_helper/update_helper_names.h"
#include "desktop_client/config/desktop_executable_identity.h"
#include "desktop_client/credentials/desktop_ipc_auth_secret.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_client.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"

#include <utility>
#include <vector>

namespace zorvan::desktop::update_helper {

namespace {

constexpr int kIpcAuthSecretBytes = 32;

} // namespace

QString ipc_auth_key_name()
{
    return QString::fromLatin1(kIpcAuthKeyEntry);
}

std::unique_ptr<ipc::LocalRpcBlockingClient> verify_agent_identity(const ProductProcess& agent,
                                                                   const QStringList& profiles)
{
    for (const QString& profile : profiles) {
        const std::unique_ptr<SecureStore> store =
            make_secure_store(secure_store_service_name(profile), kSecureStoreTimeoutMs);
        if (!store) {
            continue;
        }
        QString ignored;
        const std::optional<QString> stored = store->read(ipc_auth_key_name(), &ignored);
        if (!stored) {
            continue;
        }
        const QByteArray secret = ipc::decode_base64url_lenient(stored->toLatin1());
        if (secret.size() != kIpcAuthSecretBytes) {
            continue;
        }
        auto client = std::make_unique<ipc::LocalRpcBlockingClient>();
        client->set_auth_secret(secret);
        if (!client->connect_blocking(ipc::endpoint_name_for_scope(profile), kAgentConnectTimeoutMs)) {
            continue;
        }
        const ipc::RpcResponse hello =
            client->call_blocking(QStringLiteral("agent.hello"), QJsonObject(), kAgentHelloTimeoutMs);
        if (hello.valid && hello.ok &&
            hello.result.value(QStringLiteral("pid")).toInteger(-1) == static_cast<qint64>(agent.pid) &&
            same_executable_path(hello.result.value(QStringLiteral("executable_path")).toString(), agent.path) &&
            agent.is_running()) {
            return client;
        }
    }
    return nullptr;
}

QString close_app_and_agent(const QList<ProductProcess>& processes, const QStringList& profiles,
                            std::uint32_t expected_agent_pid, int exit_wait_ms)
{
    std::vector<std::pair<ProductProcess, std::unique_ptr<ipc::LocalRpcBlockingClient>>> agents;
    for (const ProductProcess& process : processes) {
        if (process.name != QLatin1String(kAgentProgramName) || !process.is_running()) {
            continue;
        }
        if (expected_agent_pid != 0 && process.pid != expected_agent_pid) {
            return QStringLiteral("Close the other Zorvanta profile before installing this update.");
        }
        std::unique_ptr<ipc::LocalRpcBlockingClient> client = verify_agent_identity(process, profiles);
        if (!client) {
            return QStringLiteral("Could not contact Zorvanta Agent (PID %1). Close it and retry setup.").arg(process.pid);
        }
        agents.emplace_back(process, std::move(client));
    }

    for (auto& [agent, client] : agents) {
        if (!agent.is_running()) {
            continue;
        }
        const ipc::RpcResponse reply =
            client->call_blocking(QStringLiteral("agent.shutdownForUpdate"), QJsonObject(), kAgentShutdownTimeoutMs);
        // A request that failed because the agent already ended is no failure.
        if (((!reply.valid || !reply.ok) && agent.is_running()) || !agent.wait_for_exit(exit_wait_ms)) {
            return QStringLiteral("Zorvanta Agent (PID %1) did not exit. Close it and retry setup.").arg(agent.pid);
        }
    }

    for (const ProductProcess& process : processes) {
        if (process.name != QLatin1String(kDesktopProgramName) || !process.is_running()) {
            continue;
        }
        close_windows_of_process(process);
        if (!process.wait_for_exit(exit_wait_ms)) {
            return QStringLiteral("Zorvanta Desktop (PID %1) did not close. Close it and retry setup.").arg(process.pid);
        }
    }

    for (const ProductProcess& process : processes) {
        if (process.name == QLatin1String(kCrashHandlerProgramName) && !process.wait_for_exit(exit_wait_ms)) {
            return QStringLiteral("Zorvanta Crashpad (PID %1) is still using installed files. Retry when it has exited.")
                .arg(process.pid);
        }
    }
    return QString();
}

} // namespace zorvan::desktop::update_helper
