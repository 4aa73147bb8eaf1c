#pragma once

// Small helpers shared by the state store's topic files (not part of the store's interface).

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

} // namespace zorvan::desktop::state_store_detail
