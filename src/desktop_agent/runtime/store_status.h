#pragma once

// What the agent learnt about its state database and credential store when it opened them. Filled
// once on the main thread by the composition root before any service starts; read-only afterwards.

#include <QString>

namespace zorvan::desktop::agent_detail {

struct AgentStateStoreStatus {
    bool open = false;
    QString error;
    QString path;
    QString secure_store_service;
    bool secure_store_available = false;
};

} // namespace zorvan::desktop::agent_detail
