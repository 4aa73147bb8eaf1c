#include "native_relay/local_relay_source.h"

#include <QFileInfo>

namespace zorvan::native {

bool RelaySourceIdentity::validate(bool allow_empty_files, QString* error) {
    return validate_relay_source(this, allow_empty_files, error);
}

bool validate_relay_source(RelaySourceIdentity* record, bool allow_empty_files, QString* error) {
    const auto fail = [error](const QString& text) {
        if (error) *error = text;
        return false;
    };
    if (!record) return fail(QStringLiteral("Relay source metadata is missing."));
    desktop::DesktopUploadSourceGuard guard; // closes the file on every way out
    QString opened_error;
    if (!guard.open(record->source_id, &opened_error, allow_empty_files,
                    desktop::upload_source_identity_kind(record->identity_json))) {
        return fail(opened_error.isEmpty() ? QStringLiteral("Could not open the selected Relay source.") : opened_error);
    }
    const desktop::DesktopUploadSourceSnapshot& opened = guard.snapshot();
    bool changed = (record->size >= 0 && record->size != opened.size) ||
                   (record->modified_ms > 0 && record->modified_ms != opened.last_write_ms);
    if (!changed && !record->identity_json.isEmpty()) {
        const auto parsed = desktop::parse_upload_source_identity(record->identity_json);
        QString ignored;
        changed = !parsed || !guard.verify_identity(*parsed, &ignored);
    }
    if (changed) return fail(desktop::upload_source_changed_message(record->source_id));
    QString available_error;
    if (!guard.ensure_available(&available_error)) {
        return fail(available_error.isEmpty() ? QStringLiteral("Could not validate the selected Relay source.")
                                              : available_error);
    }
    record->source_id = QFileInfo(record->source_id).absoluteFilePath();
    record->size = opened.size;
    record->modified_ms = opened.last_write_ms;
    if (record->identity_json.isEmpty()) {
        record->identity_json = desktop::serialize_upload_source_identity(opened.identity);
    }
    if (error) error->clear();
    return true;
}

} // namespace zorvan::native
