// Share-link keys kept out of stored state: finding the "k" item in a link's fragment and taking it out of a
// link, a JSON value or a relay payload. The relay and queue writers scrub with these, and so does the
// version 2 migration.
#include "desktop_client/state/desktop_state_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

namespace zorvan::desktop {

namespace {

const QString kKeyItem = QStringLiteral("k");

bool fragment_has_key_item(const QUrl& url) {
    if (!url.hasFragment()) return false;
    return QUrlQuery(url.fragment(QUrl::PrettyDecoded)).hasQueryItem(kKeyItem);
}

} // namespace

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
