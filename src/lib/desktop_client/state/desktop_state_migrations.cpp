#include "desktop_client/state/desktop_state_store.h"

#include "desktop_client/state/desktop_state_store_detail.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QUrlQuery>
#include <utility>
#include <vector>

// Versioned migrations. Version 2 takes share-link keys out of stored relay records with secure
// deletion on, then truncates the WAL, vacuums and truncates again so that the replaced values
// survive neither in the log nor in free pages.

namespace zorvan::desktop {

namespace {

using state_store_detail::clear_error;
using state_store_detail::set_error;

const QString kKeyItem = QStringLiteral("k");

bool fragment_has_key_item(const QUrl& url) {
    if (!url.hasFragment()) return false;
    return QUrlQuery(url.fragment(QUrl::PrettyDecoded)).hasQueryItem(kKeyItem);
}

QVariant nullable_text(const std::optional<QString>& text) {
    return text ? QVariant(*text) : QVariant();
}

bool truncate_wal(const QSqlDatabase& db, QString* error) {
    QSqlQuery query(db);
    const bool ran = query.exec(QStringLiteral("pragma wal_checkpoint(truncate)"));
    if (ran && query.next() && query.value(0).toLongLong() == 0 && query.value(1).toLongLong() == 0 &&
        query.value(2).toLongLong() == 0) {
        return true;
    }
    const QString driver_text = query.lastError().text();
    set_error(error, driver_text.isEmpty() ? QStringLiteral("Could not truncate the desktop state WAL") : driver_text);
    return false;
}

// Runs the scrub inside "begin immediate"; every failure rolls back first.
bool rewrite_share_link_keys(const QSqlDatabase& db, QString* error) {
    const auto fail = [&](const QSqlQuery& query) {
        set_error(error, sqlite_query_error(query));
        rollback_transaction(db);
        return false;
    };

    std::vector<std::pair<QString, std::optional<QString>>> payloads;
    {
        QSqlQuery read(db);
        if (!read.exec(QStringLiteral("select queue_id, payload_json from transfer_queue "
                                      "where lower(product) = 'relay' and payload_json is not null"))) {
            return fail(read);
        }
        while (read.next()) {
            const QString stored = read.value(1).toString();
            std::optional<QString> scrubbed = scrub_relay_payload(stored);
            if (!scrubbed || *scrubbed != stored) payloads.emplace_back(read.value(0).toString(), std::move(scrubbed));
        }
        if (read.lastError().isValid()) return fail(read);
    }
    if (!payloads.empty()) {
        QSqlQuery update(db);
        update.prepare(QStringLiteral("update transfer_queue set payload_json = :payload where queue_id = :queue_id"));
        for (const auto& [queue_id, payload] : payloads) {
            update.bindValue(QStringLiteral(":payload"), nullable_text(payload));
            update.bindValue(QStringLiteral(":queue_id"), queue_id);
            if (!update.exec()) return fail(update);
        }
    }

    std::vector<std::pair<QString, std::optional<QString>>> share_urls;
    {
        QSqlQuery read(db);
        if (!read.exec(QStringLiteral(
                "select resume_key, share_url from relay_resume_transfers where share_url is not null"))) {
            return fail(read);
        }
        while (read.next()) {
            const QString stored = read.value(1).toString();
            if (contains_share_link_key(stored)) {
                share_urls.emplace_back(read.value(0).toString(), share_url_without_key(stored));
            }
        }
        if (read.lastError().isValid()) return fail(read);
    }
    if (!share_urls.empty()) {
        QSqlQuery update(db);
        update.prepare(
            QStringLiteral("update relay_resume_transfers set share_url = :share_url where resume_key = :resume_key"));
        for (const auto& [resume_key, share_url] : share_urls) {
            update.bindValue(QStringLiteral(":share_url"), nullable_text(share_url));
            update.bindValue(QStringLiteral(":resume_key"), resume_key);
            if (!update.exec()) return fail(update);
        }
    }

    QSqlQuery commit(db);
    if (!commit.exec(QStringLiteral("commit"))) {
        set_error(error, sqlite_query_error(commit));
        rollback_transaction(db);
        return false;
    }
    return true;
}

} // namespace

bool SqliteDesktopStateStore::migrate_versions(QString* error) {
    QSqlDatabase db = connection();
    {
        QSqlQuery recorded(db);
        recorded.prepare(QStringLiteral("select version from schema_migrations where version = 2"));
        if (!recorded.exec()) {
            set_error(error, sqlite_query_error(recorded));
            return false;
        }
        if (recorded.next()) {
            clear_error(error);
            return true;
        }
    }

    if (!exec_statement(QStringLiteral("pragma secure_delete = on"), error)) return false;
    {
        QSqlQuery check(db);
        const bool ran = check.exec(QStringLiteral("pragma secure_delete"));
        if (!ran || !check.next() || check.value(0).toInt() != 1) {
            const QString driver_text = check.lastError().text();
            set_error(error,
                      driver_text.isEmpty() ? QStringLiteral("Could not enable SQLite secure delete") : driver_text);
            return false;
        }
    }
    if (!truncate_wal(db, error)) return false;
    if (!exec_statement(QStringLiteral("begin immediate"), error)) return false;
    if (!rewrite_share_link_keys(db, error)) return false;
    if (!truncate_wal(db, error)) return false;
    if (!exec_statement(QStringLiteral("vacuum"), error)) return false;
    if (!truncate_wal(db, error)) return false;

    if (!exec_statement(QStringLiteral("begin immediate"), error)) return false;
    {
        QSqlQuery record_v2(db);
        // Another program opening the file at the same time may have run the same (idempotent)
        // scrub and recorded it first; its row stands.
        record_v2.prepare(QStringLiteral("insert into schema_migrations(version, applied_at) values(2, :applied_at) "
                                         "on conflict(version) do nothing"));
        record_v2.bindValue(QStringLiteral(":applied_at"), static_cast<qlonglong>(current_epoch_seconds()));
        if (!record_v2.exec()) {
            set_error(error, sqlite_query_error(record_v2));
            record_v2.finish();
            rollback_transaction(db);
            return false;
        }
    }
    {
        QSqlQuery commit(db);
        if (!commit.exec(QStringLiteral("commit"))) {
            set_error(error, sqlite_query_error(commit));
            rollback_transaction(db);
            return false;
        }
    }
    clear_error(error);
    return true;
}

bool contains_share_link_key(const QString& text) {
    return text.contains(QLatin1String("#k=")) || text.contains(QLatin1String("&k="));
}

QString url_without_fragment_key(const QUrl& url) {
    if (url.isEmpty() || !url.hasFragment()) return url_column_text(url);
    QUrlQuery items(url.fragment(QUrl::PrettyDecoded));
    items.removeAllQueryItems(kKeyItem);
    QUrl changed = url;
    const QString remaining = items.query(QUrl::FullyEncoded);
    changed.setFragment(remaining.isEmpty() ? QString() : remaining, QUrl::TolerantMode);
    return url_column_text(changed);
}

std::optional<QString> share_url_without_key(const QString& text) {
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid() || !fragment_has_key_item(url)) return std::nullopt;
    return url_without_fragment_key(url);
}

bool strip_share_link_key(QJsonValue& value) {
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        bool changed = false;
        for (qsizetype i = 0; i < array.size(); ++i) {
            QJsonValue element = array.at(i);
            if (strip_share_link_key(element)) {
                array.replace(i, element);
                changed = true;
            }
        }
        if (changed) value = array;
        return changed;
    }
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        bool changed = false;
        for (auto it = object.begin(); it != object.end(); ++it) {
            QJsonValue member = it.value();
            if (strip_share_link_key(member)) {
                it.value() = member;
                changed = true;
            }
        }
        if (changed) value = object;
        return changed;
    }
    if (value.isString()) {
        const QString text = value.toString();
        const QUrl url(text, QUrl::TolerantMode);
        if (url.isValid() && fragment_has_key_item(url)) {
            value = url_without_fragment_key(url);
            return true;
        }
        if (contains_share_link_key(text)) {
            value = QString(QLatin1String(""));
            return true;
        }
    }
    return false;
}

std::optional<QString> scrub_relay_payload(const QString& payload) {
    if (payload.trimmed().isEmpty()) return payload;
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload.toUtf8(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError || (!document.isObject() && !document.isArray())) {
        if (contains_share_link_key(payload)) return std::nullopt;
        return payload;
    }
    QJsonValue root = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    const bool changed = strip_share_link_key(root);
    const QJsonDocument scrubbed = root.isObject() ? QJsonDocument(root.toObject()) : QJsonDocument(root.toArray());
    const QString compact = QString::fromUtf8(scrubbed.toJson(QJsonDocument::Compact));
    if (contains_share_link_key(compact)) return std::nullopt;
    return changed ? compact : payload;
}

} // namespace zorvan::desktop
