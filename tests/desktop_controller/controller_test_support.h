#pragma once

// A controller built the way start-up builds it, with the pieces a test chooses: a launch outcome,
// an in-memory credential store, optional state store and resolver. Its runtime folder is private,
// so an endpoint named here has no server unless the test starts one.

#include "controller_probe.h"

#include "desktop_app/desktop_app_controller.h"
#include "desktop_client/routing/desktop_endpoint_resolver.h"
#include "desktop_client/state/desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QLocalServer>
#include <QSignalSpy>
#include <QUrl>

#include <memory>

inline const char kUnservedEndpoint[] = "cloud.zorvanta.desktop.agent.controller-unserved";

// Accepts connections on the endpoint and never answers: the controller's client neither fails
// nor connects while a unit test looks at the state it started in.
class SilentEndpoint {
public:
    SilentEndpoint() {
        const QString path = zorvan::desktop::ipc::local_socket_path_for_endpoint(QString::fromLatin1(kUnservedEndpoint));
        QLocalServer::removeServer(path);
        listening = server.listen(path);
    }
    bool listening = false;

private:
    QLocalServer server;
};

inline zorvan::desktop::AgentLaunchOutcome connected_outcome(const QJsonObject& hello = QJsonObject{{"ready", true}}) {
    zorvan::desktop::AgentLaunchOutcome outcome;
    outcome.endpoint = QString::fromLatin1(kUnservedEndpoint);
    outcome.connected = true;
    outcome.hello = hello;
    return outcome;
}

inline zorvan::desktop::AgentLaunchOutcome pending_outcome(const QString& endpoint = QString::fromLatin1(kUnservedEndpoint)) {
    zorvan::desktop::AgentLaunchOutcome outcome;
    outcome.endpoint = endpoint;
    outcome.start_pending = true;
    return outcome;
}

struct ControllerParts {
    SwitchableSecureStore* store = nullptr;
    zorvan::desktop::SqliteDesktopStateStore* state = nullptr;
    zorvan::desktop::DesktopEndpointResolver* resolver = nullptr;
    QUrl web = QUrl("https://web.zorvanta.example");
    bool web_overridden = false;
};

inline std::unique_ptr<DesktopAppController> make_controller(zorvan::desktop::AgentLaunchOutcome outcome,
                                                             const ControllerParts& parts) {
    return std::make_unique<DesktopAppController>(parts.resolver, parts.store, parts.web, parts.web_overridden,
                                                  parts.state, nullptr, std::move(outcome));
}

// The controller's every agentStateChanged as "status|connected|reconnecting|issue".
class AgentStateTrail {
public:
    explicit AgentStateTrail(DesktopAppController& controller) {
        // The trail's own context ends the connection when the trail goes, even before the controller.
        QObject::connect(&controller, &DesktopAppController::agentStateChanged, &context_, [this, &controller]() {
            entries << QStringLiteral("%1|%2|%3|%4")
                           .arg(controller.agentStatusText())
                           .arg(controller.agentConnected() ? "connected" : "-")
                           .arg(controller.agentReconnecting() ? "reconnecting" : "-")
                           .arg(controller.agentIssueVisible() ? "issue" : "-");
        });
    }
    QStringList entries;

private:
    QObject context_;
};
