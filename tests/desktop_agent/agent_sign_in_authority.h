#pragma once

// An authority made for one test with the openssl command: the stand-ins serve https with a
// certificate it signed, and agents started while it lives trust it through SSL_CERT_FILE, as
// OpenSSL tools do. Verification stays on everywhere.

#include "service/test_certificates.h"
#include "service/test_service.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <optional>

namespace zorvan::desktop::agent_test {

class AgentTestAuthority {
public:
    AgentTestAuthority()
        : had_previous_(qEnvironmentVariableIsSet("SSL_CERT_FILE")), previous_(qgetenv("SSL_CERT_FILE")) {
        certificates_ = test_support::TestCertificates::create(folder_.path());
        EXPECT_TRUE(certificates_.has_value());
        if (certificates_) {
            // Child processes take the variable from this process's environment.
            qputenv("SSL_CERT_FILE", QFile::encodeName(certificates_->ca_certificate_path));
        }
    }
    ~AgentTestAuthority() {
        if (had_previous_) {
            qputenv("SSL_CERT_FILE", previous_);
        } else {
            qunsetenv("SSL_CERT_FILE");
        }
    }
    AgentTestAuthority(const AgentTestAuthority&) = delete;
    AgentTestAuthority& operator=(const AgentTestAuthority&) = delete;

    bool valid() const { return certificates_.has_value(); }

    test_support::TestServiceOptions https() const {
        test_support::TestServiceOptions options;
        if (certificates_) options.tls = certificates_->server_configuration();
        return options;
    }

private:
    QTemporaryDir folder_;
    bool had_previous_;
    QByteArray previous_;
    std::optional<test_support::TestCertificates> certificates_;
};

} // namespace zorvan::desktop::agent_test
