#pragma once

// Small helpers shared by the state store's topic files (not part of the store's interface).

#include "desktop_client/state/desktop_state_store.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <span>

namespace zorvan::desktop::state_store_detail {

// The relay resume table's columns, shared by its creation and its rebuild.
extern const char* const kRelayResumeColumns;

inline void set_error(QString* error, const QString& text) {
    if (error) *error = text;
}

inline void clear_error(QString* error) {
    if (error) error->clear();
}

// A null text binds as SQL NULL, any other text (the empty one included) as itself.
inline QVariant nullable_text(const QString& text) {
    return text.isNull() ? QVariant() : QVariant(text);
}

// Begins a driver transaction, runs `body`, and commits; any failure rolls back and leaves one message.
template <typename Body>
bool in_driver_transaction(QSqlDatabase db, QString* error, Body&& body) {
    if (!db.transaction()) {
        set_error(error, sqlite_database_error(db));
        return false;
    }
    if (!body()) {
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        set_error(error, sqlite_database_error(db));
        db.rollback();
        return false;
    }
    clear_error(error);
    return true;
}

// Runs each statement with `value` bound to `placeholder`; false with the error set at the first failure.
inline bool exec_each_bound(const QSqlDatabase& db, std::span<const char* const> statements, const QString& placeholder,
                            const QString& value, QString* error) {
    for (const char* sql : statements) {
        QSqlQuery query(db);
        query.prepare(QString::fromLatin1(sql));
        query.bindValue(placeholder, value);
        if (!query.exec()) {
            set_error(error, sqlite_query_error(query));
            return false;
        }
    }
    return true;
}

} // namespace zorvan::desktop::state_store_detail
