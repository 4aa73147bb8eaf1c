#pragma once

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <cstdint>

namespace zorvan::native {

// Where the native clients report one record per request (level, event name, fields).
class NativeDiagnostics {
public:
    virtual ~NativeDiagnostics() = default;
    virtual void record(std::int32_t level, const QString& event, const QJsonObject& fields) = 0;
};

class NullNativeDiagnostics final : public NativeDiagnostics {
public:
    void record(std::int32_t, const QString&, const QJsonObject&) override {}
};

// Scheme, host, port and path of a request URL; never user info, query or fragment.
// An invalid URL gives an empty text.
QString diagnostic_endpoint_text(const QUrl& url);

// True when the lower-cased name contains a fragment that marks secrets, cookies, tokens,
// challenge links or local paths ("key" included, so "monkey" counts too).
bool is_sensitive_diagnostic_key(const QString& name);

// First 16 lower-case hex digits of SHA-256 of the UTF-8 text; empty for an empty text.
QString diagnostic_fingerprint(const QString& text);

// A copy of a flat field object that is safe to record: sensitive members become
// "<name>_fingerprint", strings are cut to 512 UTF-16 units, nested values are dropped.
QJsonObject sanitize_diagnostic_fields(const QJsonObject& fields);

} // namespace zorvan::native
