#pragma once

// Small helpers shared by the writers of the records' JSON forms.

#include <QJsonArray>
#include <QString>
#include <QUrl>

namespace zorvan::desktop {

// A list of records as a JSON array, one value per record in list order.
template <typename Records, typename Writer>
QJsonArray records_to_json(const Records& records, Writer writer) {
    QJsonArray array;
    for (const auto& record : records) {
        array.append(writer(record));
    }
    return array;
}

// A URL as the JSON forms carry it: fully encoded, "" when empty or invalid.
inline QString url_json_text(const QUrl& url) {
    return url.isEmpty() || !url.isValid() ? QString() : url.toString(QUrl::FullyEncoded);
}

} // namespace zorvan::desktop
