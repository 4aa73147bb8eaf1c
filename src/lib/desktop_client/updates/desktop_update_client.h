#pragma once

// Client side of the service's release API: the latest release of the running build, a
// download ticket for one asset, and a staged download checked by size and SHA-256. Every
// operation blocks its thread in a local event loop and returns a result; nothing throws.

#include "desktop_client/config/desktop_build_metadata.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace zorvan::desktop {

struct DesktopConfig;
class DesktopUpdateLauncher;

enum class DesktopUpdateErrorCode : int {
    none = 0,
    unsupported = 1,
    invalid_request = 2,
    network_error = 3,
    server_error = 4,
    rate_limited = 5,
    not_found = 6,
    invalid_response = 7,
    no_installable_asset = 8,
    file_error = 9,
    checksum_mismatch = 10,
    size_mismatch = 11,
    handoff_failed = 12,
};

struct DesktopUpdateClientConfig {
    QUrl site_base_url;
    std::int32_t request_timeout_ms = 30000;
    std::int32_t download_timeout_ms = 1800000;
    QString staging_directory;
    // The configuration's widening of the address rule; a ticket's download address must pass it.
    bool allow_local_http = false;
};

struct DesktopUpdateAsset {
    QString asset_id;
    QString asset_role;
    QString filename;
    QString display_label;
    QString content_type;
    std::int64_t byte_size = 0;
    QString sha256;
    QJsonObject metadata;
};

struct DesktopUpdateCheckResult {
    bool ok = false;
    std::int32_t http_status = 0;
    DesktopUpdateErrorCode error = DesktopUpdateErrorCode::none;
    QString message;
    bool update_available = false;
    bool mandatory = false;
    std::int64_t current_version_code = 0;
    QString latest_version;
    std::int64_t latest_version_code = 0;
    std::int64_t minimum_supported_version_code = 0;
    QString release_notes_url;
    QString component_code;
    QString distribution_channel;
    QList<DesktopUpdateAsset> assets;
    QJsonObject response;
};

struct DesktopUpdateDownloadTicket {
    bool ok = false;
    std::int32_t http_status = 0;
    DesktopUpdateErrorCode error = DesktopUpdateErrorCode::none;
    QString message;
    QString asset_id;
    QUrl download_url;
    QDateTime expires_at;
    std::int64_t expires_in_seconds = 0;
    QString sha256;
    std::int64_t byte_size = 0;
    QString filename;
    QJsonObject response;
};

struct DesktopUpdateDownloadResult {
    bool ok = false;
    DesktopUpdateErrorCode error = DesktopUpdateErrorCode::none;
    QString message;
    QString path;
    QString file_name;
    QString sha256;
    std::int64_t bytes = 0;
};

struct DesktopUpdateLaunchResult {
    bool ok = false;
    DesktopUpdateErrorCode error = DesktopUpdateErrorCode::none;
    QString message;
    bool launched = false;
};

using UpdateContinuePredicate = std::function<bool()>;
using UpdateProgressCallback = std::function<void(std::int64_t received, std::int64_t total)>;

// Lives on the thread that created it; every operation must run there.
class DesktopUpdateClient : public QObject {
    Q_OBJECT

public:
    explicit DesktopUpdateClient(DesktopUpdateClientConfig config, QNetworkAccessManager* manager = nullptr,
                                 QObject* parent = nullptr);
    ~DesktopUpdateClient() override;

    DesktopUpdateCheckResult check_latest_release(const DesktopBuildMetadata& build,
                                                  const UpdateContinuePredicate& should_continue);
    DesktopUpdateDownloadTicket request_download_ticket(const DesktopBuildMetadata& build, const QString& asset_id,
                                                        const UpdateContinuePredicate& should_continue);
    DesktopUpdateDownloadResult download_and_stage(const DesktopUpdateDownloadTicket& ticket,
                                                   const UpdateProgressCallback& progress,
                                                   const UpdateContinuePredicate& should_continue);

    DesktopUpdateLaunchResult launch_installer(const QString& path, const QString& file_name,
                                               const QString& package_kind_hint,
                                               DesktopUpdateLauncher* launcher = nullptr);
    DesktopUpdateLaunchResult launch_package_manager_update(const DesktopBuildMetadata& build,
                                                            DesktopUpdateLauncher* launcher = nullptr);

private:
    DesktopUpdateClientConfig config_;
    QNetworkAccessManager* own_manager_;
    QNetworkAccessManager* manager_;
};

DesktopUpdateClientConfig default_desktop_update_client_config(const std::optional<DesktopConfig>& config);
// A per-user folder (0700) for staged packages; empty when no such folder can be had.
QString default_update_staging_directory();
QString update_component_code(const DesktopBuildMetadata& build);
bool supports_self_hosted_updates(const DesktopBuildMetadata& build);
bool supports_package_manager_updates(const DesktopBuildMetadata& build);
bool supports_update_checks(const DesktopBuildMetadata& build);
std::optional<DesktopUpdateAsset> select_primary_update_asset(const DesktopUpdateCheckResult& result);
QString update_error_code_name(DesktopUpdateErrorCode code);
DesktopUpdateErrorCode update_status_error_code(std::int32_t http_status);
QString update_http_error(const QJsonObject& response, std::int32_t http_status, const QString& fallback);
// The last path component; empty, ".", ".." and blank names become "Zorvanta-update".
QString safe_update_file_name(const QString& file_name);

} // namespace zorvan::desktop
