#pragma once

// Extra trusted certificates named by SSL_CERT_FILE, as OpenSSL-based tools honour it: Qt 6.4 does
// not read the variable, so each program adds them to Qt's default TLS configuration at start,
// before any connection exists. Verification stays on. Main thread, once.

#include <QString>

namespace zorvan::desktop {

// Adds the PEM certificates of the file SSL_CERT_FILE names to the default TLS configuration.
// Returns how many were added; 0 when the variable is unset or the file holds none.
int trust_certificates_from_ssl_cert_file();

} // namespace zorvan::desktop
