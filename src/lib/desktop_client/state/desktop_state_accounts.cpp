#include "desktop_client/state/desktop_state_store.h"

#include "desktop_client/state/desktop_state_store_detail.h"

#include "crypto_hash/crypto_hash.h"

#include <QSqlError>

// Account homes, the active session, vertical endpoints and workspace contexts. Every write is
// one autocommit statement, so each row is replaced whole.

namespace zorvan::desktop {

namespace {

using state_store_detail::clear_error;
using state_store_detail::set_error;

const QString kActiveSessionId = QStringLiteral("active");
const QString kPrivateWorkspaceId = QStringLiteral("private_workspace");
const QString kLoginHashPrefix = QStringLiteral("zorvanta-desktop-login:");

QVariant url_value(const QUrl& url) {
    return state_store_detail::nullable_text(url_column_text(url));
}

QVariant epoch_or_now(std::int64_t value) {
    return static_cast<qlonglong>(value >= 1 ? value : current_epoch_seconds());
}

bool run(QSqlQuery& query, QString* error) {
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    clear_error(error);
    return true;
}

QString workspace_kind_text(DesktopWorkspaceContextKind kind) {
    return kind == DesktopWorkspaceContextKind::team ? QStringLiteral("team") : QStringLiteral("private");
}

DesktopWorkspaceContextKind parse_workspace_kind(const QString& text) {
    return text.trimmed().compare(QLatin1String("team"), Qt::CaseInsensitive) == 0
               ? DesktopWorkspaceContextKind::team
               : DesktopWorkspaceContextKind::private_;
}

const char* const kWorkspaceColumns =
    "global_account_guid, kind, workspace_id, display_name, home_vertical, home_app_host, "
    "home_vertical_display_name, current_vertical, open_url, remote_access, access_ready, updated_at";

DesktopWorkspaceContextRecord read_workspace_row(const QSqlQuery& query) {
    DesktopWorkspaceContextRecord record;
    record.global_account_guid = query.value(0).toString();
    record.kind = parse_workspace_kind(query.value(1).toString());
    record.workspace_id = query.value(2).toString();
    record.display_name = query.value(3).toString();
    record.home_vertical = query.value(4).toString();
    record.home_app_host = query.value(5).toString();
    record.home_vertical_display_name = query.value(6).toString();
    record.current_vertical = query.value(7).toString();
    record.open_url = url_from_column(query.value(8));
    record.remote_access = query.value(9).toLongLong() != 0;
    record.access_ready = query.value(10).toLongLong() != 0;
    record.updated_at = query.value(11).toLongLong();
    return record;
}

} // namespace

QString normalize_account_identifier(const QString& identifier) {
    return identifier.trimmed().toLower();
}

QString account_identifier_hash(const QString& identifier) {
    const QString normalized = normalize_account_identifier(identifier);
    if (normalized.isEmpty()) return {};
    const QByteArray digest = zorvan::crypto::sha256((kLoginHashPrefix + normalized).toUtf8());
    if (digest.isEmpty()) return {};
    return QString::fromLatin1(digest.toHex());
}

std::optional<DesktopAccountHomeRecord> SqliteDesktopStateStore::account_home_cache(const QString& identifier_hash,
                                                                                    QString* error) {
    QSqlQuery query(connection());
    query.prepare(QStringLiteral(
        "select identifier_hash, global_account_guid, home_vertical, home_app_host, home_vertical_display_name, "
        "updated_at from account_home_cache where identifier_hash = :identifier_hash"));
    query.bindValue(QStringLiteral(":identifier_hash"), identifier_hash);
    if (!run(query, error) || !query.next()) return std::nullopt;
    return DesktopAccountHomeRecord{query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                                    query.value(3).toString(), query.value(4).toString(), query.value(5).toLongLong()};
}

std::optional<DesktopAccountHomeRecord> SqliteDesktopStateStore::account_home_cache_for_identifier(
    const QString& identifier, QString* error) {
    const QString hash = account_identifier_hash(identifier);
    if (hash.isEmpty()) return std::nullopt;
    return account_home_cache(hash, error);
}

bool SqliteDesktopStateStore::save_account_home_cache(const DesktopAccountHomeRecord& record, QString* error) {
    if (record.identifier_hash.isEmpty() || record.home_vertical.isEmpty()) {
        set_error(error, QStringLiteral("Identifier hash and home vertical are required"));
        return false;
    }
    QSqlQuery query(connection());
    query.prepare(QStringLiteral(
        "insert into account_home_cache(identifier_hash, global_account_guid, home_vertical, home_app_host, "
        "home_vertical_display_name, updated_at) values(:identifier_hash, :global_account_guid, :home_vertical, "
        ":home_app_host, :home_vertical_display_name, :updated_at) on conflict(identifier_hash) do update set "
        "global_account_guid = excluded.global_account_guid, home_vertical = excluded.home_vertical, "
        "home_app_host = excluded.home_app_host, home_vertical_display_name = excluded.home_vertical_display_name, "
        "updated_at = excluded.updated_at"));
    query.bindValue(QStringLiteral(":identifier_hash"), record.identifier_hash);
    query.bindValue(QStringLiteral(":global_account_guid"), record.global_account_guid);
    query.bindValue(QStringLiteral(":home_vertical"), normalize_vertical_code(record.home_vertical));
    query.bindValue(QStringLiteral(":home_app_host"), record.home_app_host);
    query.bindValue(QStringLiteral(":home_vertical_display_name"), record.home_vertical_display_name);
    query.bindValue(QStringLiteral(":updated_at"), epoch_or_now(record.updated_at));
    return run(query, error);
}

bool SqliteDesktopStateStore::update_account_home_cache(const DesktopAccountHomeRecord& record, QString* error) {
    if (record.global_account_guid.isEmpty() || record.home_vertical.isEmpty()) {
        set_error(error, QStringLiteral("Global account GUID and home vertical are required"));
        return false;
    }
    QSqlQuery query(connection());
    query.prepare(
        QStringLiteral("update account_home_cache set home_vertical = :home_vertical, home_app_host = :home_app_host, "
                       "home_vertical_display_name = :home_vertical_display_name, updated_at = :updated_at "
                       "where global_account_guid = :global_account_guid"));
    query.bindValue(QStringLiteral(":home_vertical"), normalize_vertical_code(record.home_vertical));
    query.bindValue(QStringLiteral(":home_app_host"), record.home_app_host);
    query.bindValue(QStringLiteral(":home_vertical_display_name"), record.home_vertical_display_name);
    query.bindValue(QStringLiteral(":updated_at"), epoch_or_now(record.updated_at));
    query.bindValue(QStringLiteral(":global_account_guid"), record.global_account_guid);
    return run(query, error);
}

std::optional<DesktopActiveSessionRecord> SqliteDesktopStateStore::active_session(QString* error) {
    QSqlQuery query(connection());
    query.prepare(QStringLiteral(
        "select home_vertical, current_vertical, app_base_url, api_base_url, secure_store_key, global_account_guid, "
        "auth_stale, remembered, session_expires_at, last_validated_at, updated_at from active_session "
        "where session_id = :session_id"));
    query.bindValue(QStringLiteral(":session_id"), kActiveSessionId);
    if (!run(query, error) || !query.next()) return std::nullopt;
    DesktopActiveSessionRecord record;
    record.home_vertical = query.value(0).toString();
    record.current_vertical = query.value(1).toString();
    record.app_base_url = url_from_column(query.value(2));
    record.api_base_url = url_from_column(query.value(3));
    record.secure_store_key = query.value(4).toString();
    record.global_account_guid = query.value(5).toString();
    record.auth_stale = query.value(6).toLongLong() != 0;
    record.remembered = query.value(7).toLongLong() != 0;
    record.session_expires_at = query.value(8).toLongLong();
    record.last_validated_at = query.value(9).toLongLong();
    record.updated_at = query.value(10).toLongLong();
    return record;
}

bool SqliteDesktopStateStore::save_active_session(const DesktopActiveSessionRecord& record, QString* error) {
    QSqlQuery query(connection());
    query.prepare(QStringLiteral(
        "insert into active_session(session_id, home_vertical, current_vertical, app_base_url, api_base_url, "
        "secure_store_key, global_account_guid, auth_stale, remembered, session_expires_at, last_validated_at, "
        "updated_at) values(:session_id, :home_vertical, :current_vertical, :app_base_url, :api_base_url, "
        ":secure_store_key, :global_account_guid, :auth_stale, :remembered, :session_expires_at, "
        ":last_validated_at, :updated_at) on conflict(session_id) do update set "
        "home_vertical = excluded.home_vertical, current_vertical = excluded.current_vertical, "
        "app_base_url = excluded.app_base_url, api_base_url = excluded.api_base_url, "
        "secure_store_key = excluded.secure_store_key, global_account_guid = excluded.global_account_guid, "
        "auth_stale = excluded.auth_stale, remembered = excluded.remembered, "
        "session_expires_at = excluded.session_expires_at, last_validated_at = excluded.last_validated_at, "
        "updated_at = excluded.updated_at"));
    query.bindValue(QStringLiteral(":session_id"), kActiveSessionId);
    query.bindValue(QStringLiteral(":home_vertical"), normalize_vertical_code(record.home_vertical));
    query.bindValue(QStringLiteral(":current_vertical"), normalize_vertical_code(record.current_vertical));
    query.bindValue(QStringLiteral(":app_base_url"), url_value(record.app_base_url));
    query.bindValue(QStringLiteral(":api_base_url"), url_value(record.api_base_url));
    query.bindValue(QStringLiteral(":secure_store_key"), record.secure_store_key);
    query.bindValue(QStringLiteral(":global_account_guid"), record.global_account_guid);
    query.bindValue(QStringLiteral(":auth_stale"), record.auth_stale ? 1 : 0);
    query.bindValue(QStringLiteral(":remembered"), record.remembered ? 1 : 0);
    query.bindValue(QStringLiteral(":session_expires_at"), static_cast<qlonglong>(record.session_expires_at));
    query.bindValue(QStringLiteral(":last_validated_at"), static_cast<qlonglong>(record.last_validated_at));
    query.bindValue(QStringLiteral(":updated_at"), epoch_or_now(record.updated_at));
    return run(query, error);
}

bool SqliteDesktopStateStore::clear_active_session(QString* error) {
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("delete from active_session where session_id = :session_id"));
    query.bindValue(QStringLiteral(":session_id"), kActiveSessionId);
    return run(query, error);
}

std::optional<DesktopVerticalEndpointRecord> SqliteDesktopStateStore::vertical_endpoint(const QString& vertical_code,
                                                                                        QString* error) {
    QSqlQuery query(connection());
    query.prepare(
        QStringLiteral("select vertical_code, display_name, app_base_url, api_base_url, relay_ws_url, relay_http_route "
                       "from vertical_endpoints where vertical_code = :vertical_code"));
    query.bindValue(QStringLiteral(":vertical_code"), normalize_vertical_code(vertical_code));
    if (!run(query, error) || !query.next()) return std::nullopt;
    return DesktopVerticalEndpointRecord{query.value(0).toString(),       query.value(1).toString(),
                                         url_from_column(query.value(2)), url_from_column(query.value(3)),
                                         url_from_column(query.value(4)), url_from_column(query.value(5))};
}

bool SqliteDesktopStateStore::save_vertical_endpoint(const DesktopVerticalEndpointRecord& record, QString* error) {
    const QString code = normalize_vertical_code(record.vertical_code);
    if (code.isEmpty()) {
        set_error(error, QStringLiteral("Vertical code is required"));
        return false;
    }
    QSqlQuery query(connection());
    query.prepare(QStringLiteral(
        "insert into vertical_endpoints(vertical_code, display_name, app_base_url, api_base_url, relay_ws_url, "
        "relay_http_route, updated_at) values(:vertical_code, :display_name, :app_base_url, :api_base_url, "
        ":relay_ws_url, :relay_http_route, :updated_at) on conflict(vertical_code) do update set "
        "display_name = excluded.display_name, app_base_url = excluded.app_base_url, "
        "api_base_url = excluded.api_base_url, relay_ws_url = excluded.relay_ws_url, "
        "relay_http_route = excluded.relay_http_route, updated_at = excluded.updated_at"));
    query.bindValue(QStringLiteral(":vertical_code"), code);
    query.bindValue(QStringLiteral(":display_name"), record.display_name);
    query.bindValue(QStringLiteral(":app_base_url"), url_value(record.app_base_url));
    query.bindValue(QStringLiteral(":api_base_url"), url_value(record.api_base_url));
    query.bindValue(QStringLiteral(":relay_ws_url"), url_value(record.relay_ws_url));
    query.bindValue(QStringLiteral(":relay_http_route"), url_value(record.relay_http_route));
    query.bindValue(QStringLiteral(":updated_at"), static_cast<qlonglong>(current_epoch_seconds()));
    return run(query, error);
}

std::optional<DesktopWorkspaceContextRecord> SqliteDesktopStateStore::workspace_context(
    const QString& global_account_guid, const QString& workspace_id, QString* error) {
    const QString trimmed_workspace = workspace_id.trimmed();
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("select %1 from workspace_contexts where global_account_guid = :guid "
                                 "and workspace_id = :workspace_id")
                      .arg(QString::fromLatin1(kWorkspaceColumns)));
    query.bindValue(QStringLiteral(":guid"), global_account_guid.trimmed());
    query.bindValue(QStringLiteral(":workspace_id"),
                    trimmed_workspace.isEmpty() ? kPrivateWorkspaceId : trimmed_workspace);
    if (!run(query, error) || !query.next()) return std::nullopt;
    return read_workspace_row(query);
}

QList<DesktopWorkspaceContextRecord> SqliteDesktopStateStore::workspace_contexts(const QString& global_account_guid,
                                                                                 QString* error) {
    QList<DesktopWorkspaceContextRecord> records;
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("select %1 from workspace_contexts where global_account_guid = :guid "
                                 "order by kind, display_name, workspace_id")
                      .arg(QString::fromLatin1(kWorkspaceColumns)));
    query.bindValue(QStringLiteral(":guid"), global_account_guid.trimmed());
    if (!run(query, error)) return records;
    while (query.next()) records.append(read_workspace_row(query));
    if (query.lastError().isValid()) {
        set_error(error, sqlite_query_error(query));
        return {};
    }
    return records;
}

bool SqliteDesktopStateStore::save_workspace_context(const DesktopWorkspaceContextRecord& record, QString* error) {
    const QString guid = record.global_account_guid.trimmed();
    QString workspace_id = record.workspace_id.trimmed();
    if (workspace_id.isEmpty() && record.kind == DesktopWorkspaceContextKind::private_) {
        workspace_id = kPrivateWorkspaceId;
    }
    if (guid.isEmpty() || workspace_id.isEmpty()) {
        set_error(error, QStringLiteral("Global account GUID and workspace ID are required"));
        return false;
    }
    QSqlQuery query(connection());
    query.prepare(QStringLiteral(
        "insert into workspace_contexts(global_account_guid, workspace_id, kind, display_name, home_vertical, "
        "home_app_host, home_vertical_display_name, current_vertical, open_url, remote_access, access_ready, "
        "updated_at) values(:guid, :workspace_id, :kind, :display_name, :home_vertical, :home_app_host, "
        ":home_vertical_display_name, :current_vertical, :open_url, :remote_access, :access_ready, :updated_at) "
        "on conflict(global_account_guid, workspace_id) do update set kind = excluded.kind, "
        "display_name = excluded.display_name, home_vertical = excluded.home_vertical, "
        "home_app_host = excluded.home_app_host, home_vertical_display_name = excluded.home_vertical_display_name, "
        "current_vertical = excluded.current_vertical, open_url = excluded.open_url, "
        "remote_access = excluded.remote_access, access_ready = excluded.access_ready, "
        "updated_at = excluded.updated_at"));
    query.bindValue(QStringLiteral(":guid"), guid);
    query.bindValue(QStringLiteral(":workspace_id"), workspace_id);
    query.bindValue(QStringLiteral(":kind"), workspace_kind_text(record.kind));
    query.bindValue(QStringLiteral(":display_name"), record.display_name);
    query.bindValue(QStringLiteral(":home_vertical"), normalize_vertical_code(record.home_vertical));
    query.bindValue(QStringLiteral(":home_app_host"), record.home_app_host);
    query.bindValue(QStringLiteral(":home_vertical_display_name"), record.home_vertical_display_name);
    query.bindValue(QStringLiteral(":current_vertical"), normalize_vertical_code(record.current_vertical));
    query.bindValue(QStringLiteral(":open_url"), url_value(record.open_url));
    query.bindValue(QStringLiteral(":remote_access"), record.remote_access ? 1 : 0);
    query.bindValue(QStringLiteral(":access_ready"), record.access_ready ? 1 : 0);
    query.bindValue(QStringLiteral(":updated_at"), epoch_or_now(record.updated_at));
    return run(query, error);
}

std::optional<DesktopWorkspaceContextRecord> SqliteDesktopStateStore::active_workspace(
    const QString& global_account_guid, QString* error) {
    const QString guid = global_account_guid.trimmed();
    QString workspace_id = kPrivateWorkspaceId;
    {
        QSqlQuery query(connection());
        query.prepare(QStringLiteral("select workspace_id from active_workspace where global_account_guid = :guid"));
        query.bindValue(QStringLiteral(":guid"), guid);
        if (!run(query, error)) return std::nullopt;
        if (query.next()) workspace_id = query.value(0).toString();
    }
    return workspace_context(guid, workspace_id, error);
}

bool SqliteDesktopStateStore::set_active_workspace(const QString& global_account_guid, const QString& workspace_id,
                                                   QString* error) {
    const QString guid = global_account_guid.trimmed();
    const QString trimmed_workspace = workspace_id.trimmed();
    if (guid.isEmpty()) {
        set_error(error, QStringLiteral("Global account GUID and workspace ID are required"));
        return false;
    }
    QSqlQuery query(connection());
    query.prepare(
        QStringLiteral("insert into active_workspace(global_account_guid, workspace_id, updated_at) "
                       "values(:guid, :workspace_id, :updated_at) on conflict(global_account_guid) do update set "
                       "workspace_id = excluded.workspace_id, updated_at = excluded.updated_at"));
    query.bindValue(QStringLiteral(":guid"), guid);
    query.bindValue(QStringLiteral(":workspace_id"),
                    trimmed_workspace.isEmpty() ? kPrivateWorkspaceId : trimmed_workspace);
    query.bindValue(QStringLiteral(":updated_at"), static_cast<qlonglong>(current_epoch_seconds()));
    return run(query, error);
}

bool SqliteDesktopStateStore::clear_active_workspace(const QString& global_account_guid, QString* error) {
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("delete from active_workspace where global_account_guid = :guid"));
    query.bindValue(QStringLiteral(":guid"), global_account_guid.trimmed());
    return run(query, error);
}

} // namespace zorvan::desktop
