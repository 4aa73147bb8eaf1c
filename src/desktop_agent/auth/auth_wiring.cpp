#include "desktop_agent/auth/auth_wiring.h"

#include "desktop_agent/runtime/store_status.h"
#include "desktop_agent/runtime/worker_pools.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_client/session/desktop_session_client.h"

#include <QNetworkAccessManager>

namespace zorvan::desktop::agent_detail {

AgentAuthWiring::AgentAuthWiring(Inputs in)
    : service_(in.timings.poll_interval_ms, in.timings.keepalive_interval_ms) {
    routing_.emplace(*in.config, in.state_store);
    // The network manager is the client's child, so both move to the runtime thread together.
    auto* network = new QNetworkAccessManager;
    client_ = std::make_unique<DesktopSessionClient>(&*routing_, in.secure_store, network);
    network->setParent(client_.get());
    client_->set_request_timeout_ms(in.config->network_timeout_ms);

    AgentSessionState& session = service_.session_state();
    session.store_open = in.status->open;
    session.store_error = in.status->error;
    session.store_path = in.status->path;
    session.secure_store_service = in.status->secure_store_service;
    session.secure_store_available = in.status->secure_store_available;

    AgentAuthRuntimeService::Dependencies deps;
    deps.config = in.config;
    deps.routing = &*routing_;
    deps.session_client = client_.get();
    deps.context = in.context;
    deps.workers = [workers = in.workers](std::function<void()> job) { return workers->submit(std::move(job)); };
    deps.secure_removals = std::move(in.secure_removals);
    deps.publish_snapshot = in.publish_snapshot;
    deps.runtime_idle = std::move(in.runtime_idle);
    deps.runtime_session_ended = std::move(in.runtime_session_ended);
    deps.keepalive_busy_retry_ms = in.timings.keepalive_busy_retry_ms;
    deps.keepalive_interval_ms = in.timings.keepalive_interval_ms;
    deps.keepalive_in_flight_retry_ms = in.timings.keepalive_in_flight_retry_ms;
    deps.fallback_threshold = in.timings.fallback_threshold;
    deps.poll_attempt_limit = in.timings.poll_attempt_limit;
    service_.configure(std::move(deps));
    service_.set_session_changed_handler([request = std::move(in.request_publish)](const QString&) {
        if (request) request();
    });

    restore_.session = &session;
    restore_.auth = &service_.auth_state();
    restore_.session_client = client_.get();
    restore_.context = in.context;
    restore_.refresh = [this] { service_.apply_active_session(); };
    restore_.adopt = [this](const QJsonObject& body, const QUrl& app, const QUrl& api, const QString& key,
                            std::optional<bool> remembered, std::int64_t expires_at, std::int64_t validated_at) {
        return service_.record_account_session(body, app, api, key, remembered, expires_at, validated_at);
    };
    restore_.clear = [this](QString* error) { return service_.clear_session(error); };
    restore_.signed_out = [this] { service_.mark_signed_out(); };
    restore_.schedule_check = [this](int delay_ms) { service_.schedule_keepalive(delay_ms); };
    restore_.publish = std::move(in.publish_snapshot);
    restore_.validated_check_delay_ms = in.timings.keepalive_interval_ms;
    restore_.unverified_check_delay_ms = in.timings.keepalive_in_flight_retry_ms;
}

AgentAuthWiring::~AgentAuthWiring() = default;

void AgentAuthWiring::add_routes(AgentIpcFeatureRouter& router) {
    router.add_routes(AgentAuthRuntimeService::ipc_methods(),
                      [this](const QJsonObject& request, AgentIpcFeatureRouter::Respond respond) {
                          service_.handle_ipc(request, std::move(respond));
                      });
}

void AgentAuthWiring::attach(AgentRuntimeLifecycle::Dependencies& lifecycle) {
    lifecycle.session_client = client_.get();
    lifecycle.move_auth_timers_to_thread = [this](QThread* thread) { service_.move_timers_to_thread(thread); };
    lifecycle.stop_auth_timers = [this] { service_.stop(); };
    lifecycle.post_ready_hook = [this] { restore_.restore(); };
}

std::function<void()> AgentAuthWiring::cancel_sign_in() {
    return [this] { service_.cancel_flow(); };
}

} // namespace zorvan::desktop::agent_detail
