#pragma once

// Small helpers shared by the state store's topic files (not part of the store's interface).

#include "desktop_client/desktop_state_store.h"

#include <QSqlDatabase>
#include <QString>
#include <QVariant>

namespace zorvan::desktop::state_store_detail {

inline void set_error(QString* error, const QString& text) {
    if (error) *error = text;
}

inline void clear_error(QString* error) {
    if (error) error->clear();
}

// A null text binds as SQL NULL, any other text (the empty one included) as itself.
inline QVariant nullable_text(const QString& text) { return text.isNull() ? QVariant() : QVariant(text); }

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

} // namespace zorvan::desktop::state_store_detail
