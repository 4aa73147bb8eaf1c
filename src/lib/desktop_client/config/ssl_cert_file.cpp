#include "desktop_client/config/ssl_cert_file.h"

#include <QFile>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace zorvan::desktop {

int trust_certificates_from_ssl_cert_file() {
    const QString path = qEnvironmentVariable("SSL_CERT_FILE");
    if (path.isEmpty()) return 0;
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(path, QSsl::Pem);
    if (certificates.isEmpty()) return 0;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return static_cast<int>(certificates.size());
}

} // namespace zorvan::desktop
