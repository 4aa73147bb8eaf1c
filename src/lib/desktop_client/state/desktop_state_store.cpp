#include "desktop_client/state/desktop_state_store.h"

#include "core/private_paths.h"

#include "desktop_client/state/desktop_state_statements.h"
#include "desktop_client/state/desktop_state_store_detail.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSqlDriver>
#include <QSqlError>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>
#include <cmath>
#include <limits>

namespace zorvan::desktop {

namespace {

const QString kDatabaseFileName = QStringLiteral("zorvanta-desktop.sqlite");

using state_store_detail::clear_error;
using state_store_detail::set_error;

} // namespace

SqliteDesktopStateStore::SqliteDesktopStateStore(QString path, int busy_timeout)
    : database_path(std::move(path)),
      connection_name(QStringLiteral("zorvanta-desktop-state-%1")
                          .arg(QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex()))),
      busy_timeout_ms(busy_timeout) {}

SqliteDesktopStateStore::~SqliteDesktopStateStore() {
    drop_statement_sets();
    if (!connection_name.isEmpty() && QSqlDatabase::contains(connection_name)) {
        {
            QSqlDatabase db = QSqlDatabase::database(connection_name, false);
            if (db.isValid()) db.close();
        }
        QSqlDatabase::removeDatabase(connection_name);
    }
}

void SqliteDesktopStateStore::drop_statement_sets() {
    cleanup_statements.reset();
    checkpoint_statements.reset();
}

bool SqliteDesktopStateStore::on_owning_thread() const {
    return owning_thread == nullptr || owning_thread == QThread::currentThread();
}

bool SqliteDesktopStateStore::open(QString* error) {
    clear_error(error);
    if (is_open()) return true;

    const QString directory = QFileInfo(database_path).absolutePath();
    if (!QDir(directory).exists() && !make_private_directory(QFile::encodeName(directory).toStdString())) {
        set_error(error, QStringLiteral("Could not create desktop state directory"));
        return false;
    }
    // A new database starts owner-only; SQLite gives its -wal and -shm files the database's mode.
    if (!QFileInfo::exists(database_path)) {
        make_private_file(QFile::encodeName(database_path).toStdString());
    }

    QSqlDatabase db = QSqlDatabase::contains(connection_name)
                          ? QSqlDatabase::database(connection_name, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_name);
    db.setDatabaseName(database_path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busy_timeout_ms));
    if (!db.open()) {
        set_error(error, sqlite_database_error(db));
        return false;
    }
    owning_thread = QThread::currentThread();

    if (!migrate_schema(error)) {
        drop_statement_sets();
        db.close();
        return false;
    }
    return true;
}

bool SqliteDesktopStateStore::move_to_thread(QThread* target, QString* error) {
    clear_error(error);
    if (target == nullptr) {
        set_error(error, QStringLiteral("Desktop state database target thread is unavailable"));
        return false;
    }
    if (!QSqlDatabase::contains(connection_name)) return true;

    QSqlDatabase db = QSqlDatabase::database(connection_name, false);
    if (!db.isValid() || db.driver() == nullptr) {
        set_error(error, QStringLiteral("Desktop state database connection is invalid"));
        return false;
    }
    if (db.driver()->thread() == target) return true;

    drop_statement_sets();
    // Qt 6.4 has no QSqlDatabase::moveToThread; moving the driver is what hands the
    // connection over (Qt's per-thread check compares the driver's thread).
    db.driver()->moveToThread(target);
    if (db.driver()->thread() != target) {
        set_error(error, QStringLiteral("Could not move desktop state database to its execution thread"));
        return false;
    }
    owning_thread = target;
    return true;
}

bool SqliteDesktopStateStore::is_open() const {
    if (!QSqlDatabase::contains(connection_name)) return false;
    // Asking Qt from a foreign thread only yields an invalid handle (and a warning).
    if (owning_thread != nullptr && owning_thread != QThread::currentThread()) return false;
    return QSqlDatabase::database(connection_name, false).isOpen();
}

QSqlDatabase SqliteDesktopStateStore::connection() const {
    if (!QSqlDatabase::contains(connection_name)) return {};
    return QSqlDatabase::database(connection_name, false);
}

bool SqliteDesktopStateStore::exec_statement(const QString& sql, QString* error) {
    QSqlQuery query(connection());
    if (!query.exec(sql)) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    clear_error(error);
    return true;
}

std::optional<QString> SqliteDesktopStateStore::setting(const QString& key, QString* error) {
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("select value from settings where key = :key"));
    query.bindValue(QStringLiteral(":key"), key);
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return std::nullopt;
    }
    clear_error(error);
    if (!query.next()) return std::nullopt;
    return query.value(0).toString();
}

bool SqliteDesktopStateStore::set_setting(const QString& key, const QString& value, QString* error) {
    QSqlQuery query(connection());
    query.prepare(
        QStringLiteral("insert into settings(key, value, updated_at) values(:key, :value, :updated_at) "
                       "on conflict(key) do update set value = excluded.value, updated_at = excluded.updated_at"));
    // An empty key is a key like any other; only a null value violates "not null".
    query.bindValue(QStringLiteral(":key"), key.isNull() ? QString(QLatin1String("")) : key);
    query.bindValue(QStringLiteral(":value"), value.isNull() ? QVariant() : QVariant(value));
    query.bindValue(QStringLiteral(":updated_at"), static_cast<qlonglong>(current_epoch_seconds()));
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    clear_error(error);
    return true;
}

bool SqliteDesktopStateStore::remove_setting(const QString& key, QString* error) {
    if (key.trimmed().isEmpty()) {
        set_error(error, QStringLiteral("Setting key is required"));
        return false;
    }
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("delete from settings where key = :key"));
    query.bindValue(QStringLiteral(":key"), key);
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    clear_error(error);
    return true;
}

TransactionRollbackGuard::TransactionRollbackGuard(QSqlDatabase db) : connection(std::move(db)) {}

TransactionRollbackGuard::~TransactionRollbackGuard() {
    if (!dismissed && connection.isValid()) connection.rollback();
}

QString default_desktop_state_path(const QString& profile) {
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString trimmed_profile = profile.trimmed();
    if (!location.isEmpty() && !trimmed_profile.isEmpty()) {
        return location + QStringLiteral("/profiles/") + trimmed_profile + QLatin1Char('/') + kDatabaseFileName;
    }
    if (!location.isEmpty()) return location + QLatin1Char('/') + kDatabaseFileName;
    if (!trimmed_profile.isEmpty()) {
        return QStringLiteral("profiles/") + trimmed_profile + QLatin1Char('/') + kDatabaseFileName;
    }
    return kDatabaseFileName;
}

QString sqlite_database_error(const QSqlDatabase& connection) {
    const QString text = connection.lastError().text();
    return text.isEmpty() ? QStringLiteral("SQLite database error") : text;
}

QString sqlite_query_error(const QSqlQuery& query) {
    const QString text = query.lastError().text();
    return text.isEmpty() ? QStringLiteral("SQLite query failed") : text;
}

std::int64_t current_epoch_seconds() {
    return QDateTime::currentSecsSinceEpoch();
}

void release_prepared_query(QSqlQuery& query) {
    const int bound = static_cast<int>(query.boundValues().size());
    for (int i = 0; i < bound; ++i) query.bindValue(i, QVariant());
    query.finish();
}

void rollback_transaction(const QSqlDatabase& connection) {
    QSqlQuery query(connection);
    query.exec(QStringLiteral("rollback"));
}

QString normalize_vertical_code(const QString& text) {
    return text.trimmed().toUpper();
}

QString url_column_text(const QUrl& url) {
    if (url.isEmpty()) return {};
    return url.toString();
}

QUrl url_from_column(const QVariant& value) {
    if (value.isNull()) return {};
    const QString text = value.toString();
    if (text.isEmpty()) return {};
    return QUrl(text, QUrl::TolerantMode);
}

QJsonObject parse_json_object(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return {};
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) return {};
    return document.object();
}

std::int64_t json_int64(const QJsonValue& value, std::int64_t fallback) {
    if (value.isString()) {
        bool ok = false;
        const qlonglong parsed = value.toString().toLongLong(&ok, 10);
        return ok ? parsed : fallback;
    }
    if (value.isDouble()) {
        // Integers read from JSON text keep all 64 bits; fractional numbers are truncated.
        constexpr qint64 kSentinel = std::numeric_limits<qint64>::min();
        const qint64 exact = value.toInteger(kSentinel);
        if (exact != kSentinel) return exact;
        const double number = std::trunc(value.toDouble());
        if (!std::isfinite(number) || number >= 9.2233720368547758e18 || number < -9.2233720368547758e18) {
            return fallback;
        }
        return static_cast<std::int64_t>(number);
    }
    return fallback;
}

} // namespace zorvan::desktop
