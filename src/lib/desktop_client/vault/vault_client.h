#pragma once

// The blocking REST client of the Vault service: one HTTPS request per operation, waited for in a
// nested event loop on the calling thread, one log line per call and a result record by value.
// Never throws and never retries; a rotated "zv_sid" cookie in any reply is adopted and handed
// to the configuration's callback. A client lives on the thread that created it (with its
// network manager); only the abort flag and the upload pacer are shared with other threads.

#include "desktop_client/vault/vault_client_records.h"
#include "desktop_client/vault/vault_write_records.h"
#include "desktop_client/vault/vault_upload_api_pacer.h"
#include "native_client/http_failure.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QNetworkReply;
class QNetworkRequest;

namespace zorvan::desktop::vault {

struct VaultClientConfig {
    QUrl base_url;
    QString session_cookie;
    std::function<void(const QString&)> session_cookie_changed;
    std::int32_t timeout_ms = 15000;
    QString client_release = QStringLiteral("desktop/3");
    QString authorization_generation; // default generation header of the write path
    std::shared_ptr<VaultUploadApiPacer> upload_api_pacer;
    // Opens plain http beyond loopback for the session cookie, as the configuration allows.
    bool allow_local_http = false;
};

struct VaultReplyWait {
    QByteArray body;
    bool timed_out = false;
};

// Waits for the reply under the time-out; a set abort flag (polled every 10 ms) ends the wait.
// An unfinished reply is aborted, and the body read while the reply is still open.
VaultReplyWait wait_for_vault_reply(QNetworkReply* reply, std::int32_t timeout_ms,
                                    const std::shared_ptr<std::atomic<bool>>& abort_flag);
QString network_timeout_message(std::int32_t timeout_ms);
// The time-out sentence when timed out, else the reply's own error text.
QString network_failure_message(const QNetworkReply* reply, bool timed_out, std::int32_t timeout_ms);
bool is_upload_session_op(const QString& op);
// An identifier as one path segment: trimmed, UTF-8, every byte but A-Z a-z 0-9 - . _ ~ escaped.
QString vault_path_segment(const QString& identifier);

// Failure fields from a classified reply (read path) or from status and body (write path).
native::HttpFailureInfo fill_vault_failure_from_reply(VaultRequestOutcome& result, const QNetworkReply* reply,
                                                      const VaultReplyWait& wait, const QString& fallback_message);
void fill_vault_failure_from_status(VaultRequestOutcome& result, std::int32_t http_status, const QByteArray& body,
                                    const QString& message, const QString& fallback_message);
// Stores a new, different cookie and calls the handler; with a null cookie only the handler runs.
bool adopt_rotated_session_cookie(const QList<QPair<QByteArray, QByteArray>>& raw_header_pairs, QString* session_cookie,
                                  const std::function<void(const QString&)>& rotation_handler);
bool adopt_rotated_session_cookie(const QNetworkReply* reply, QString* session_cookie,
                                  const std::function<void(const QString&)>& rotation_handler);

class VaultClient : public QObject {
    Q_OBJECT

public:
    explicit VaultClient(VaultClientConfig config, QNetworkAccessManager* network = nullptr,
                         QObject* parent = nullptr);
    ~VaultClient() override;

    void apply_common_headers(QNetworkRequest& request) const;
    // The base URL resolved against an absolute path whose identifiers are already escaped.
    QUrl request_url(const QString& path) const;
    QString session_cookie() const;
    // Installed by the upload worker; set from another thread when the source file changed.
    void set_abort_flag(std::shared_ptr<std::atomic<bool>> flag);

    // The write path. Returns the reply body; status 0 and network error 5 when the abort flag
    // was already set (nothing is sent then).
    QByteArray execute(const QString& op, const QString& method, const QString& path, const QJsonObject& body,
                       std::int32_t* http_status_out, std::int32_t* network_error_out, QString* error_message_out,
                       const QString& authorization_generation = {});

    VaultUnlockResult unlock_material(const QString& wrap_type);
    VaultUnlockResult unlock_vault(const QString& vault_id, const QString& wrap_type);
    VaultScopeUnlockResult unlock_scope(const QString& vault_id, const QString& scope_object_id,
                                        const QString& wrap_type);
    VaultShareLinksResult list_share_links(const QString& vault_id);
    VaultMutationResult revoke_share_link(const QString& vault_id, const QString& share_link_id);
    VaultWorkspaceListResult list_workspaces();
    VaultWorkspaceListResult list_team_workspaces(const QString& team_id);
    VaultSyncSnapshotResult sync_snapshot(const QString& vault_id, const QString& scope_object_id,
                                          const std::shared_ptr<std::atomic<bool>>& abort_flag);
    VaultSyncSnapshotResult sync_snapshot(const QString& vault_id, const QString& scope_object_id);
    VaultPrivateSearchResult private_search(const QString& vault_id, const VaultSearchQuery& query);
    VaultSettingsResult settings(const QString& vault_id);
    VaultSettingsResult update_settings(const QString& vault_id, const VaultSettingsChange& change);
    VaultBrandingResult update_branding(const QString& vault_id, const VaultBrandingChange& change);
    VaultBrandingResult upload_branding_logo(const QString& vault_id, const QByteArray& logo,
                                             const QString& content_type);
    VaultOverviewResult overview(const QString& vault_id);
    VaultMutationResult restore_vault(const QString& vault_id);
    VaultIntakeListResult list_vault_intakes(const QString& vault_id);
    VaultIntakeSenderNoteResult load_intake_sender_note(const QString& vault_id, const QString& object_id);
    VaultActivityResult activity(const QString& vault_id, const VaultActivityPageRequest& page);
    VaultBrowseResult browser(const QString& vault_id, const QString& parent_object_id,
                              const QString& scope_object_id, const QString& selected_object_id);

    // Object and Vault changes.
    VaultMutationResult create_folder(const QString& vault_id, const VaultCreateFolderRequest& request);
    VaultMutationResult delete_object(const QString& vault_id, const VaultDeleteObjectRequest& request);
    VaultMutationResult delete_vault(const QString& vault_id, const VaultDeleteVaultRequest& request);
    VaultBrandingResult delete_branding_logo(const QString& vault_id);
    VaultMutationResult move_object(const QString& vault_id, const VaultMoveObjectRequest& request);
    VaultMutationResult rename_object(const QString& vault_id, const VaultRenameObjectRequest& request);
    VaultMutationResult restore_object(const QString& vault_id, const VaultRestoreObjectRequest& request);
    VaultMutationResult update_object_metadata(const QString& vault_id, const QString& object_id,
                                               const VaultObjectMetadataChange& change);
    VaultSearchIndexReplaceResult replace_object_search_index(const QString& vault_id, const QString& object_id,
                                                              const QJsonObject& search_index);
    VaultCreateVaultResult create_vault(const VaultCreateVaultRequest& request);
    VaultCreateShareLinkResult create_share_link(const QString& vault_id, const VaultCreateShareLinkRequest& request);

    // The upload session and download preparation.
    VaultPrepareUploadResult prepare_upload(const QString& vault_id, const VaultPrepareUploadRequest& request);
    VaultRefreshUploadResult refresh_upload(const QString& vault_id, const VaultUploadSessionRequest& request);
    VaultCompleteUploadResult complete_upload(const QString& vault_id, const VaultUploadSessionRequest& request);
    VaultFinalizeUploadResult finalize_upload(const QString& vault_id, const VaultFinalizeUploadRequest& request);
    VaultDownloadPreparation prepare_download(const QString& vault_id, const VaultDownloadPrepareRequest& request);
    VaultVerificationExportAuthorization authorize_verification_export(const QString& vault_id,
                                                                       const VaultVerificationExportRequest& request,
                                                                       bool validate);

    // The uploader's side of a public Vault Intake.
    VaultIntakeManifestResult public_vault_intake_manifest(const QString& intake_id);
    VaultPrepareUploadResult public_vault_intake_prepare_upload(const QString& intake_id,
                                                                const VaultIntakePrepareUploadRequest& request);
    VaultRefreshUploadResult public_vault_intake_refresh_upload(const QString& intake_id,
                                                                const VaultIntakeUploadSessionRequest& request);
    VaultCompleteUploadResult public_vault_intake_complete_upload(const QString& intake_id,
                                                                  const VaultIntakeUploadSessionRequest& request);
    VaultFinalizeUploadResult public_vault_intake_finalize_upload(const QString& intake_id,
                                                                  const VaultFinalizeUploadRequest& request);
    VaultIntakeVerificationChallenge public_vault_intake_create_verification_challenge(const QString& intake_id);
    VaultIntakeVerificationStatus public_vault_intake_verification_challenge_status(const QString& intake_id,
                                                                                    const QString& challenge_id);

private:
    struct ReadReply;
    struct ExecuteReply;

    // The read path: sends with the common headers (and whatever the request already carries).
    ReadReply send_read(const char* op, const QByteArray& verb, QNetworkRequest request, const QByteArray& body,
                        const std::shared_ptr<std::atomic<bool>>& abort_flag);
    ExecuteReply run_execute(const QString& op, const QString& method, const QString& path, const QJsonObject& body,
                             const QString& authorization_generation = {});
    // `proposed_ids`: (client directory id, proposed object id) of each request directory.
    static VaultPrepareUploadResult prepare_upload_reply(const ExecuteReply& reply, const QString& fallback,
                                                         const QString& mismatch_message,
                                                         const QList<QPair<QString, QString>>& proposed_ids);
    static VaultRefreshUploadResult refresh_upload_reply(const ExecuteReply& reply, const QString& fallback);
    static VaultCompleteUploadResult complete_upload_reply(const ExecuteReply& reply, const QString& fallback);
    static VaultFinalizeUploadResult finalize_upload_reply(const ExecuteReply& reply, const QString& fallback);
    VaultMutationResult object_move_or_rename(const char* op, const QString& vault_id, QJsonObject body,
                                              const QString& generation, const QString& request_object_id,
                                              const QString& fallback, bool is_move);
    VaultUnlockResult unlock(const char* op, const QString& path, const QString& wrap_type);
    VaultWorkspaceListResult workspace_list(const char* op, const QString& path, const QString& fallback);
    void on_reply_finished(QNetworkReply* reply);
    bool session_cookie_allowed(const QUrl& url) const;

    VaultClientConfig config_;
    QString session_cookie_;
    std::shared_ptr<std::atomic<bool>> abort_flag_;
    QNetworkAccessManager owned_network_manager_;
    QNetworkAccessManager* network_manager_ = nullptr;
};

} // namespace zorvan::desktop::vault
