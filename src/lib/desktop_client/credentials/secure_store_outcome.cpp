#include "desktop_client/credentials/secure_store_outcome.h"

#include "core/logging.h"

namespace zorvan::desktop {

SecureStoreOutcome::SecureStoreOutcome(const char* backend, const char* op, const QString& service, const QString& key,
                                       QString* error)
    : backend_(backend), op_(op), service_(service), key_(key), error_(error) {
    clock_.start();
}

void SecureStoreOutcome::succeeded() const {
    if (error_ != nullptr) error_->clear();
    ZV_LOG_INFO("secure_store backend={} op={} service={} key_fp={} ok elapsed_ms={}", backend_, op_, service_,
                log_fingerprint(key_, kSecureStoreKeyFingerprintLength), static_cast<std::int64_t>(clock_.elapsed()));
}

void SecureStoreOutcome::not_found() const {
    if (error_ != nullptr) error_->clear();
    ZV_LOG_DEBUG("secure_store backend={} op={} service={} key_fp={} entry_not_found elapsed_ms={}", backend_, op_,
                 service_, log_fingerprint(key_, kSecureStoreKeyFingerprintLength),
                 static_cast<std::int64_t>(clock_.elapsed()));
}

void SecureStoreOutcome::failed(const char* code_name, std::int64_t code, const QString& text) const {
    if (error_ != nullptr) *error_ = text;
    ZV_LOG_WARNING("secure_store backend={} op={} service={} key_fp={} {}={} elapsed_ms={} error={}", backend_, op_,
                   service_, log_fingerprint(key_, kSecureStoreKeyFingerprintLength), code_name, code,
                   static_cast<std::int64_t>(clock_.elapsed()), text);
}

} // namespace zorvan::desktop
