#pragma once

// Hands a request on the runtime thread to the service that registered its method name. Filled
// on the main thread during composition, read only afterwards.

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace zorvan::desktop::agent_detail {

class AgentIpcFeatureRouter {
public:
    using Respond = std::function<void(QJsonObject)>;
    using Handler = std::function<void(const QJsonObject&, Respond)>;

    // A later registration of a name replaces the earlier one; empty names are skipped.
    void add_routes(const QStringList& methods, const Handler& handler);
    // False, with `respond` left to the caller, when no handler took the request.
    bool route(const QJsonObject& request, Respond& respond) const;

private:
    QHash<QString, Handler> routes_;
};

} // namespace zorvan::desktop::agent_detail
