// The Vault client's upload session, download preparation, verification-export authorization and
// the uploader's side of a public Vault Intake. The session calls are paced by the executor.

#include "desktop_client/teams/teams_types.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_client_replies.h"
#include "desktop_client/vault/vault_json_readers.h"
#include "desktop_client/vault/vault_reply_readers.h"
#include "desktop_client/vault/vault_write_bodies.h"

#include <QNetworkRequest>

namespace zorvan::desktop::vault {

namespace {

const QString kPost = QStringLiteral("POST");

QString vault_path(const char* pattern, const QString& id) {
    return QString::fromLatin1(pattern).arg(vault_path_segment(id));
}

bool read_envelope(const QJsonObject& object, VaultEncryptedMetadata& out) {
    const QJsonObject envelope = object.value("encrypted_metadata").toObject();
    if (envelope.isEmpty()) return false;
    out = vault_encrypted_metadata_from_api_json(envelope);
    return true;
}

bool is_capture_identity(const QJsonValue& value) {
    if (!value.isString()) return false;
    const QString text = value.toString();
    if (text.size() != 64) return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
    }
    return true;
}

template <typename Directory>
QList<QPair<QString, QString>> proposed_directory_ids(const QList<Directory>& directories) {
    QList<QPair<QString, QString>> ids;
    ids.reserve(directories.size());
    for (const Directory& directory : directories) {
        ids.append({directory.client_directory_id.trimmed(), directory.client_object_id.trimmed()});
    }
    return ids;
}

} // namespace

// ---- Shared reply readers of the private and Intake session calls ----

VaultPrepareUploadResult VaultClient::prepare_upload_reply(const ExecuteReply& reply, const QString& fallback,
                                                           const QString& mismatch_message,
                                                           const QList<QPair<QString, QString>>& proposed_ids) {
    VaultPrepareUploadResult result;
    QJsonObject object;
    if (!reply.succeeded(result, fallback, true, &object)) return result;
    result.vault_id = json_text(object, "vault_id");
    result.upload_prepare_token = json_text(object, "upload_prepare_token");
    const QJsonArray directories = object.value("directories").toArray();
    result.directories.reserve(directories.size());
    for (const QJsonValue& element : directories) {
        if (element.isObject()) result.directories.append(prepared_directory_from_json(element.toObject()));
    }
    for (const VaultPreparedDirectory& row : result.directories) {
        if (!row.created) continue;
        const QString key = row.client_directory_id.trimmed();
        for (const auto& [client_directory_id, proposed] : proposed_ids) {
            if (client_directory_id != key) continue;
            // A directory created under another id than proposed would not match its wrapped keys.
            if (!proposed.isEmpty() && row.object_id.trimmed() != proposed) {
                result.ok = false;
                result.error_message = mismatch_message;
                return result;
            }
            break;
        }
    }
    for (const QJsonValue& element : object.value("files").toArray()) {
        if (element.isObject()) result.files.append(prepared_upload_from_json(element.toObject()));
    }
    return result;
}

VaultRefreshUploadResult VaultClient::refresh_upload_reply(const ExecuteReply& reply, const QString& fallback) {
    VaultRefreshUploadResult result;
    QJsonObject object;
    if (!reply.succeeded(result, fallback, true, &object)) return result;
    result.vault_id = json_text(object, "vault_id");
    result.object_id = json_text(object, "object_id");
    result.has_encrypted_metadata = read_envelope(object, result.encrypted_metadata);
    result.uploads = upload_targets_from_json(object.value("uploads").toArray());
    result.remaining_block_indexes = int_list_from_json(object.value("remaining_block_indexes").toArray());
    result.skipped_completed_block_indexes =
        int_list_from_json(object.value("skipped_completed_block_indexes").toArray());
    return result;
}

VaultCompleteUploadResult VaultClient::complete_upload_reply(const ExecuteReply& reply, const QString& fallback) {
    VaultCompleteUploadResult result;
    QJsonObject object;
    if (!reply.succeeded(result, fallback, true, &object)) return result;
    result.vault_id = json_text(object, "vault_id");
    result.object_id = json_text(object, "object_id");
    result.ready_for_download = json_bool_or(object, "ready_for_download", false);
    result.remaining_block_indexes = int_list_from_json(object.value("remaining_block_indexes").toArray());
    return result;
}

VaultFinalizeUploadResult VaultClient::finalize_upload_reply(const ExecuteReply& reply, const QString& fallback) {
    VaultFinalizeUploadResult result;
    QJsonObject object;
    if (!reply.succeeded(result, fallback, true, &object)) return result;
    result.vault_id = json_text(object, "vault_id");
    result.object_id = json_text(object, "object_id");
    result.ready_for_download = json_bool_or(object, "ready_for_download", false);
    result.idempotent = json_bool_or(object, "idempotent", false);
    result.encrypted_file_format =
        vault_file_format_expectation_from_json(object.value("encrypted_file_format").toObject());
    result.has_encrypted_metadata = read_envelope(object, result.encrypted_metadata);
    return result;
}

// ---- Private upload session ----

VaultPrepareUploadResult VaultClient::prepare_upload(const QString& vault_id,
                                                     const VaultPrepareUploadRequest& request) {
    const ExecuteReply reply = run_execute(QStringLiteral("prepare_upload"), kPost,
                                           vault_path("/api/v1/vaults/%1/prepare-upload", vault_id),
                                           prepare_upload_body(request), request.authorization_generation);
    return prepare_upload_reply(reply, QStringLiteral("Could not prepare Vault upload."),
                                QStringLiteral("Vault folder preparation returned an unexpected object ID."),
                                proposed_directory_ids(request.directories));
}

VaultRefreshUploadResult VaultClient::refresh_upload(const QString& vault_id,
                                                     const VaultUploadSessionRequest& request) {
    const ExecuteReply reply = run_execute(QStringLiteral("refresh_upload"), kPost,
                                           vault_path("/api/v1/vaults/%1/refresh-upload", vault_id),
                                           refresh_upload_body(request), request.authorization_generation);
    return refresh_upload_reply(reply, QStringLiteral("Could not refresh Vault upload."));
}

VaultCompleteUploadResult VaultClient::complete_upload(const QString& vault_id,
                                                       const VaultUploadSessionRequest& request) {
    const ExecuteReply reply = run_execute(QStringLiteral("complete_upload"), kPost,
                                           vault_path("/api/v1/vaults/%1/complete-upload", vault_id),
                                           complete_upload_body(request), request.authorization_generation);
    return complete_upload_reply(reply, QStringLiteral("Could not complete Vault upload."));
}

VaultFinalizeUploadResult VaultClient::finalize_upload(const QString& vault_id,
                                                       const VaultFinalizeUploadRequest& request) {
    const ExecuteReply reply = run_execute(QStringLiteral("finalize_upload"), kPost,
                                           vault_path("/api/v1/vaults/%1/finalize-upload", vault_id),
                                           finalize_upload_body(request), request.authorization_generation);
    return finalize_upload_reply(reply, QStringLiteral("Could not finalize Vault upload."));
}

// ---- Download preparation ----

VaultDownloadPreparation VaultClient::prepare_download(const QString& vault_id,
                                                       const VaultDownloadPrepareRequest& request) {
    const ExecuteReply reply = run_execute(QStringLiteral("prepare_download"), kPost,
                                           vault_path("/api/v1/vaults/%1/prepare-download", vault_id),
                                           build_prepare_download_body(request));
    VaultDownloadPreparation result;
    parse_download_preparation(result, reply.body, reply.status, reply.network_error, reply.message);
    return result;
}

VaultVerificationExportAuthorization VaultClient::authorize_verification_export(
    const QString& vault_id, const VaultVerificationExportRequest& request, bool validate) {
    const QString action =
        validate ? QStringLiteral("validate-verification-export") : QStringLiteral("prepare-verification-export");
    const QString path = QStringLiteral("/api/v1/vaults/%1/%2")
                             .arg(QString::fromLatin1(QUrl::toPercentEncoding(vault_id)), action);
    const ExecuteReply reply = run_execute(action, kPost, path, verification_export_body(request, validate));
    VaultVerificationExportAuthorization result;
    result.http_status = reply.status;
    if (reply.status != 200 || reply.network_error != 0) {
        fill_vault_failure_from_status(result, reply.status, reply.body, reply.message,
                                       QStringLiteral("Could not authorize verification export."));
        return result;
    }
    const QJsonObject object = json_object_from_reply(reply.body);
    std::int32_t object_version = 0;
    std::int32_t metadata_generation = 0;
    const QString configured_generation = config_.authorization_generation;
    const QJsonValue capture = object.value("capture_identity");
    const bool matches =
        is_capture_identity(capture) &&
        (request.capture_identity.isEmpty() || capture.toString() == request.capture_identity) &&
        json_number_equals(object, "protocol_version", 1) &&
        json_int_at_least(object.value("object_version"), 1, &object_version) &&
        object_version == request.expected_object_version &&
        json_int_at_least(object.value("metadata_generation"), 1, &metadata_generation) &&
        metadata_generation == request.expected_metadata_generation &&
        object.value("vault_id").isString() && object.value("vault_id").toString() == vault_id &&
        object.value("object_id").isString() && object.value("object_id").toString() == request.object_id &&
        object.value("parent_object_id").isString() &&
        object.value("parent_object_id").toString() == request.expected_parent_object_id &&
        teams::is_valid_authorization_generation(configured_generation) &&
        object.value("authorization_generation").isString() &&
        object.value("authorization_generation").toString() == configured_generation;
    if (!matches) {
        result.error_message = QStringLiteral("Verification export response did not match its authorized capture.");
        return result;
    }
    if (validate) {
        if (object.size() != 9 || !object.value("validated").isBool() || !object.value("validated").toBool()) {
            result.error_message = QStringLiteral("Verification export validation response is invalid.");
            return result;
        }
        result.ok = true;
        result.vault_id = vault_id;
        result.object_id = request.object_id;
        result.object_version = object_version;
        result.parent_object_id = request.expected_parent_object_id;
        result.metadata_generation = metadata_generation;
        return result;
    }
    parse_download_preparation(result, reply.body, 200, 0, reply.message);
    if (json_text(object, "scope_object_id") != request.scope_object_id) {
        result.ok = false;
        result.error_message = QStringLiteral("Verification export scope changed.");
    }
    result.metadata_generation = metadata_generation;
    return result;
}

// ---- Public Vault Intake ----

VaultIntakeManifestResult VaultClient::public_vault_intake_manifest(const QString& intake_id) {
    ReadReply read = send_read("public_vault_intake_manifest", "GET",
                               QNetworkRequest(request_url(vault_path("/api/v1/vault-intake/%1", intake_id))), {}, {});
    VaultIntakeManifestResult result;
    result.http_status = read.status;
    if (read.network_error != 0 && read.status == 0) {
        result.error_message = read.wait.timed_out ? network_timeout_message(config_.timeout_ms)
                                                   : QStringLiteral("Network error while loading Vault Intake.");
        return result;
    }
    const QJsonObject object = json_object_from_reply(read.wait.body);
    if (!is_success(read.status) || object.isEmpty()) {
        fill_vault_failure_from_reply(result, read.reply.get(), read.wait, QStringLiteral("Could not load Vault Intake."));
        return result;
    }
    result.ok = true;
    result.vault_id = json_text(object, "vault_id");
    result.name = json_text(object, "name");
    result.status = json_text(object, "status");
    result.vault_intake_public_key_b64 = json_text(object, "vault_intake_public_key_b64");
    result.vault_intake_key_algorithm = json_int_or(object, "vault_intake_key_algorithm", 0);
    result.settings = parse_vault_intake_settings(object.value("vault_intake_settings").toObject());
    return result;
}

VaultPrepareUploadResult VaultClient::public_vault_intake_prepare_upload(
    const QString& intake_id, const VaultIntakePrepareUploadRequest& request) {
    const ExecuteReply reply = run_execute(QStringLiteral("public_vault_intake_prepare_upload"), kPost,
                                           vault_path("/api/v1/vault-intake/%1/prepare-upload", intake_id),
                                           intake_prepare_upload_body(request));
    return prepare_upload_reply(reply, QStringLiteral("Could not prepare Vault Intake upload."),
                                QStringLiteral("Vault Intake folder preparation returned an unexpected object ID."),
                                proposed_directory_ids(request.directories));
}

VaultRefreshUploadResult VaultClient::public_vault_intake_refresh_upload(
    const QString& intake_id, const VaultIntakeUploadSessionRequest& request) {
    const ExecuteReply reply = run_execute(QStringLiteral("public_vault_intake_refresh_upload"), kPost,
                                           vault_path("/api/v1/vault-intake/%1/refresh-upload", intake_id),
                                           intake_session_body(request));
    return refresh_upload_reply(reply, QStringLiteral("Could not refresh Vault Intake upload."));
}

VaultCompleteUploadResult VaultClient::public_vault_intake_complete_upload(
    const QString& intake_id, const VaultIntakeUploadSessionRequest& request) {
    const ExecuteReply reply = run_execute(QStringLiteral("public_vault_intake_complete_upload"), kPost,
                                           vault_path("/api/v1/vault-intake/%1/complete-upload", intake_id),
                                           intake_session_body(request));
    return complete_upload_reply(reply, QStringLiteral("Could not complete Vault Intake upload."));
}

VaultFinalizeUploadResult VaultClient::public_vault_intake_finalize_upload(const QString& intake_id,
                                                                           const VaultFinalizeUploadRequest& request) {
    const ExecuteReply reply = run_execute(QStringLiteral("public_vault_intake_finalize_upload"), kPost,
                                           vault_path("/api/v1/vault-intake/%1/finalize-upload", intake_id),
                                           intake_finalize_body(request));
    return finalize_upload_reply(reply, QStringLiteral("Could not finalize Vault Intake upload."));
}

VaultIntakeVerificationChallenge VaultClient::public_vault_intake_create_verification_challenge(
    const QString& intake_id) {
    const ExecuteReply reply = run_execute(QStringLiteral("public_vault_intake_create_verification_challenge"), kPost,
                                           vault_path("/api/v1/vault-intake/%1/verification-challenges", intake_id),
                                           QJsonObject{});
    VaultIntakeVerificationChallenge result;
    QJsonObject object;
    if (!reply.succeeded(result, QStringLiteral("Could not start browser verification."), true, &object)) {
        return result;
    }
    result.challenge_id = json_text(object, "challenge_id");
    result.challenge_url = config_.base_url.resolved(QUrl(json_text(object, "challenge_url"), QUrl::TolerantMode));
    result.upload_prepare_token = json_text(object, "upload_prepare_token");
    result.status = json_text(object, "status");
    result.verified = json_bool_or(object, "verified", false);
    result.expires_at = json_int64_or(object, "expires_at", 0);
    return result;
}

VaultIntakeVerificationStatus VaultClient::public_vault_intake_verification_challenge_status(
    const QString& intake_id, const QString& challenge_id) {
    const QString path = QStringLiteral("/api/v1/vault-intake/%1/verification-challenges/%2/status")
                             .arg(vault_path_segment(intake_id), vault_path_segment(challenge_id));
    ReadReply read =
        send_read("public_vault_intake_verification_challenge_status", "GET", QNetworkRequest(request_url(path)), {}, {});
    VaultIntakeVerificationStatus result;
    result.http_status = read.status;
    if (read.network_error != 0 && read.status == 0) {
        result.error_message = network_failure_message(read.reply.get(), read.wait.timed_out, config_.timeout_ms);
        result.status = QStringLiteral("network_error");
        return result;
    }
    const QJsonObject object = json_object_from_reply(read.wait.body);
    if (!is_success(read.status) || object.isEmpty()) {
        const native::HttpFailureInfo failure = fill_vault_failure_from_reply(
            result, read.reply.get(), read.wait, QStringLiteral("Could not check browser verification."));
        if (failure.kind == native::HttpFailureKind::cloudflare_challenge ||
            failure.kind == native::HttpFailureKind::rate_limited) {
            result.status = QStringLiteral("network_error");
        } else if (read.status >= 500) {
            result.status = QStringLiteral("server_error");
        } else {
            result.status = QStringLiteral("unknown");
        }
        return result;
    }
    result.ok = true;
    result.status = json_text(object, "status");
    result.verified = (object.value("verified").isBool() && object.value("verified").toBool()) ||
                      result.status == QLatin1String("verified");
    result.expires_at = json_int64_or(object, "expires_at", 0);
    return result;
}

} // namespace zorvan::desktop::vault
