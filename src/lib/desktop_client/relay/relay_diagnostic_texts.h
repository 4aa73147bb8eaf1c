#pragma once

// Texts that may go into diagnostics in place of values that must stay out. Pure; any thread.

#include <QString>
#include <QUrl>

namespace zorvan::desktop::relay {

// The first 16 lower-case hex digits of the SHA-256 of the text; empty for an empty text.
QString diagnostic_fingerprint_text(const QString& text);
// Scheme, host, port and path only: no user information, query or fragment.
QString diagnostic_endpoint_text(const QUrl& url);

} // namespace zorvan::desktop::relay
