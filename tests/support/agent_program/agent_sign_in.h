#pragma once

// Signs a stand-in account in through the real agent the way a user does: start the sign-in, press
// Verify on the stand-in's new challenge page, and answer the second factor when the account has one.

#include "service/session_state.h"
#include "service/totp.h"
#include "support/agent_program/agent_ipc_client.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <cstdint>

namespace zorvan::desktop::agent_test {

// Without `totp_secret` the sign-in ends when the session is signed in. Fails the test (non-fatally,
// so callers wrap it in ASSERT_NO_FATAL_FAILURE) when a step does not happen.
inline void sign_in_through_agent(AgentIpcClient& client, test_support::SessionServiceState& sessions,
                                  const QString& identifier, const QString& password, bool remember,
                                  const QByteArray& totp_secret = {}, std::int64_t now_seconds = 0) {
    const QStringList before = sessions.challenge_ids();
    client.call("auth.startSignIn", {{"identifier", identifier}, {"password", password}, {"remember_me", remember}});
    QString challenge;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            for (const QString& id : sessions.challenge_ids()) {
                if (!before.contains(id)) challenge = id;
            }
            return !challenge.isEmpty();
        },
        20000, 10));
    ASSERT_TRUE(sessions.verify_challenge(challenge));
    const QString awaited = totp_secret.isEmpty() ? QString() : QStringLiteral("mfa_required");
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            const QJsonObject status = client.call("agent.status").result;
            return awaited.isEmpty() ? status.value("session").toObject().value("signed_in").toBool()
                                     : status.value("auth").toObject().value("state").toString() == awaited;
        },
        20000, 20));
    if (totp_secret.isEmpty()) return;
    const ipc::RpcResponse reply =
        client.call("auth.submitTotp", {{"code", test_support::totp_code(totp_secret, now_seconds)}});
    ASSERT_TRUE(reply.ok);
    ASSERT_TRUE(reply.result.value("ok").toBool()) << QJsonDocument(reply.result).toJson().toStdString();
}

} // namespace zorvan::desktop::agent_test
