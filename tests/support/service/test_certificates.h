#pragma once

// A certificate authority made at run time with the openssl command, and a certificate for
// 127.0.0.1 signed by it: the stand-in serves https with it, and a test trusts it through its
// own QSslConfiguration. Verification stays on.

#include <QSslConfiguration>
#include <QString>

#include <optional>

namespace zorvan::test_support {

struct TestCertificates {
    QString ca_certificate_path;
    QString server_certificate_path;
    QString server_key_path;

    // Creates the files in `folder`; none when openssl fails.
    static std::optional<TestCertificates> create(const QString& folder);

    QSslConfiguration server_configuration() const;
    // Default settings with the test authority as the only trusted root.
    QSslConfiguration client_configuration() const;
};

} // namespace zorvan::test_support
