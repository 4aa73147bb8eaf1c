#include "desktop_client/vault/vault_finalize_request.h"

#include "desktop_client/vault/vault_file_format.h"
#include "desktop_client/vault/vault_reply_readers.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace zorvan::desktop::vault {

QString saved_finalize_request_json(const VaultFinalizeUploadRequest& request) {
    const QJsonObject object{
        {"object_id", request.object_id},
        {"expected_metadata_generation", request.expected_metadata_generation},
        {"encrypted_metadata", vault_encrypted_metadata_to_json(request.encrypted_metadata)},
        {"encrypted_file_format", vault_file_format_expectation_to_json(request.encrypted_file_format)},
    };
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<VaultFinalizeUploadRequest> parse_saved_finalize_request(const QString& text,
                                                                       const QString& expected_object_id) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    VaultFinalizeUploadRequest request;
    request.object_id = object.value(QLatin1String("object_id")).toString();
    const QJsonValue generation = object.value(QLatin1String("expected_metadata_generation"));
    if (generation.isDouble() && std::trunc(generation.toDouble()) == generation.toDouble() &&
        generation.toDouble() >= 1 && generation.toDouble() <= std::numeric_limits<std::int32_t>::max()) {
        request.expected_metadata_generation = static_cast<std::int32_t>(generation.toDouble());
    }
    const QJsonValue envelope = object.value(QLatin1String("encrypted_metadata"));
    const QJsonValue format = object.value(QLatin1String("encrypted_file_format"));
    if (!envelope.isObject() || !format.isObject()) return std::nullopt;
    request.encrypted_metadata = vault_encrypted_metadata_from_api_json(envelope.toObject());
    const std::optional<VaultFileFormatExpectation> record = vault_file_format_from_json(format.toObject());
    if (!record) return std::nullopt;
    request.encrypted_file_format = *record;
    if (!expected_object_id.isEmpty() && request.object_id != expected_object_id) return std::nullopt;
    if (request.object_id.isEmpty() || request.expected_metadata_generation <= 0) return std::nullopt;
    return request;
}

void verify_finalize_replay(const VaultFinalizeUploadRequest& request, const VaultFinalizeUploadResult& response) {
    const bool matches = response.ok && !response.object_id.isEmpty() && response.object_id == request.object_id &&
                         is_supported_v1_file_format(request.encrypted_file_format) &&
                         is_supported_v1_file_format(response.encrypted_file_format) &&
                         same_v1_file_format(request.encrypted_file_format, response.encrypted_file_format);
    if (!matches) throw std::runtime_error("Vault finalization replay response did not match the persisted V1 request.");
}

} // namespace zorvan::desktop::vault
