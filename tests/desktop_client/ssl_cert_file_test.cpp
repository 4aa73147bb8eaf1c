#include "desktop_client/config/ssl_cert_file.h"

#include "service/fetch_reply.h"
#include "service/test_certificates.h"
#include "service/test_service.h"

#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zorvan::desktop {
namespace {

// The programs trust a run-time authority only through SSL_CERT_FILE, with verification on.
TEST(SslCertFileTest, CertificatesNamedBySslCertFileAreTrustedForHttps) {
    QTemporaryDir folder;
    const auto certificates = test_support::TestCertificates::create(folder.path());
    ASSERT_TRUE(certificates.has_value());
    test_support::TestService service;
    test_support::TestServiceOptions options;
    options.tls = certificates->server_configuration();
    ASSERT_TRUE(service.start(options));
    const QUrl url = service.base_url().resolved(QUrl("/test/echo"));
    const QSslConfiguration previous = QSslConfiguration::defaultConfiguration();
    const QByteArray previous_variable = qgetenv("SSL_CERT_FILE");

    qunsetenv("SSL_CERT_FILE");
    EXPECT_EQ(trust_certificates_from_ssl_cert_file(), 0);
    {
        QNetworkAccessManager manager;
        EXPECT_EQ(test_support::fetch(manager, url).reply->error(), QNetworkReply::SslHandshakeFailedError);
    }

    qputenv("SSL_CERT_FILE", QFile::encodeName(folder.filePath("missing.pem")));
    EXPECT_EQ(trust_certificates_from_ssl_cert_file(), 0);

    qputenv("SSL_CERT_FILE", QFile::encodeName(certificates->ca_certificate_path));
    EXPECT_EQ(trust_certificates_from_ssl_cert_file(), 1);
    {
        QNetworkAccessManager manager;
        const auto fetched = test_support::fetch(manager, url);
        EXPECT_EQ(fetched.reply->error(), QNetworkReply::NoError) << fetched.reply->errorString().toStdString();
    }
    EXPECT_EQ(QSslConfiguration::defaultConfiguration().peerVerifyMode(), previous.peerVerifyMode());

    QSslConfiguration::setDefaultConfiguration(previous);
    if (previous_variable.isNull()) {
        qunsetenv("SSL_CERT_FILE");
    } else {
        qputenv("SSL_CERT_FILE", previous_variable);
    }
}

} // namespace
} // namespace zorvan::desktop
