#pragma once

// The stand-in service over TLS with a run-time authority that the process trusts by default
// for the length of one test, and one account to sign in with.

#include "service/session_state.h"
#include "service/test_certificates.h"
#include "service/test_service.h"

#include <gtest/gtest.h>

#include <QSslConfiguration>
#include <QTemporaryDir>

#include <atomic>
#include <optional>

namespace zorvan::test_support {

class SessionServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        certificates = TestCertificates::create(folder.path());
        ASSERT_TRUE(certificates.has_value());
        previous_default = QSslConfiguration::defaultConfiguration();
        QSslConfiguration::setDefaultConfiguration(certificates->client_configuration());
        TestServiceOptions options;
        options.tls = certificates->server_configuration();
        ASSERT_TRUE(service.start(options));
        service.sessions().set_clock([this] { return now_seconds.load(); });
        service.sessions().add_account(ann());
    }

    void TearDown() override { QSslConfiguration::setDefaultConfiguration(previous_default); }

    static StandInAccount ann() {
        StandInAccount account;
        account.username = QStringLiteral("ann");
        account.email = QStringLiteral("ann@example.com");
        account.password = QStringLiteral("correct horse");
        account.global_account_guid = QStringLiteral("3f2b1a8e-0000-4000-8000-00000000a001");
        account.home_vertical = QStringLiteral("eu");
        account.home_vertical_display_name = QStringLiteral("Europe");
        return account;
    }

    // The user presses Verify on the challenge page.
    void verify_in_browser(const QString& challenge_id) { ASSERT_TRUE(service.sessions().verify_challenge(challenge_id)); }

    // A session the service holds for the user, as a finished sign-in leaves it.
    QString signed_in_cookie(const QString& username) {
        SessionServiceState& state = service.sessions();
        std::lock_guard lock(state.mutex);
        return state.open_session(username, false);
    }

    QTemporaryDir folder;
    std::optional<TestCertificates> certificates;
    QSslConfiguration previous_default;
    TestService service;
    std::atomic<std::int64_t> now_seconds{1'800'000'000};
};

} // namespace zorvan::test_support
