#include "desktop_client/relay/relay_file_names.h"

#include <QSet>
#include <QStringList>

namespace zorvan::desktop::relay {

namespace {

// Dots before the extension and the marker: the marker, a dot and the extension fit in 253 bytes.
constexpr std::int64_t kCollisionTailBudgetBytes = 253;

std::int64_t utf8_size(const QString& text) { return text.toUtf8().size(); }

bool has_forbidden_character(const QString& name) {
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u <= 0x1f || u == 0x7f) return true;
        switch (u) {
        case u'/': case u'\\': case u'<': case u'>': case u':': case u'"': case u'|': case u'?': case u'*':
            return true;
        default:
            break;
        }
    }
    return false;
}

const QSet<QString>& reserved_device_names() {
    static const QSet<QString> names = [] {
        QSet<QString> set{QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"), QStringLiteral("NUL"),
                          QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
        for (int i = 1; i <= 9; ++i) {
            set.insert(QStringLiteral("COM%1").arg(i));
            set.insert(QStringLiteral("LPT%1").arg(i));
        }
        for (const QChar superscript : {QChar(0x00B9), QChar(0x00B2), QChar(0x00B3)}) {
            set.insert(QStringLiteral("COM") + superscript);
            set.insert(QStringLiteral("LPT") + superscript);
        }
        return set;
    }();
    return names;
}

} // namespace

std::optional<QString> validate_relay_file_name(const QString& name) {
    const QString normal = name.normalized(QString::NormalizationForm_C);
    if (normal.isEmpty() || normal.trimmed() != normal) return std::nullopt;
    if (normal == QLatin1String(".") || normal == QLatin1String("..")) return std::nullopt;
    if (normal.endsWith(QLatin1Char('.')) || normal.endsWith(QLatin1Char(' '))) return std::nullopt;
    if (has_forbidden_character(normal)) return std::nullopt;
    if (utf8_size(normal) > kRelayFileNameMaxUtf8Bytes) return std::nullopt;
    if (is_reserved_windows_device_name(normal)) return std::nullopt;
    return normal;
}

bool is_acceptable_relay_entry_name(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c == QLatin1Char('/') || c.unicode() == 0) return false;
        if (c.isHighSurrogate()) {
            if (i + 1 >= name.size() || !name.at(i + 1).isLowSurrogate()) return false;
            ++i;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

QString sanitize_relay_file_name(const QString& name) {
    QString out = name.normalized(QString::NormalizationForm_C);
    for (QChar& c : out) {
        if (has_forbidden_character(QString(c))) c = QLatin1Char('_');
    }
    out = out.trimmed();
    while (out.endsWith(QLatin1Char('.')) || out.endsWith(QLatin1Char(' '))) out.chop(1);
    if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String("..")) out = QStringLiteral("file");
    if (is_reserved_windows_device_name(out)) out.prepend(QLatin1Char('_'));
    while (utf8_size(out) > kRelayFileNameMaxUtf8Bytes) {
        out.chop(out.back().isLowSurrogate() && out.size() >= 2 ? 2 : 1);
    }
    return out;
}

bool is_reserved_windows_device_name(const QString& name) {
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    const QString stem = (dot < 0 ? name : name.left(dot)).trimmed().toUpper();
    return reserved_device_names().contains(stem);
}

QString truncate_to_utf8_bytes(const QString& text, std::int64_t budget) {
    if (budget <= 0) return {};
    QString out = text;
    while (!out.isEmpty() && utf8_size(out) > budget) {
        out.chop(1);
        if (!out.isEmpty() && out.back().isHighSurrogate()) out.chop(1);
    }
    return out;
}

QString relay_collision_file_name(const QString& name, int number) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot < 0 ? QString() : name.mid(dot + 1);
    const QString stem = extension.isEmpty() ? name : name.left(dot);
    const QString marker = QStringLiteral(" (%1)").arg(number);
    QString tail = marker;
    if (!extension.isEmpty()) {
        const QString shortened = truncate_to_utf8_bytes(extension, kCollisionTailBudgetBytes - utf8_size(marker));
        if (!shortened.isEmpty()) tail = marker + QLatin1Char('.') + shortened;
    }
    return truncate_to_utf8_bytes(stem, kRelayFileNameMaxUtf8Bytes - utf8_size(tail)) + tail;
}

} // namespace zorvan::desktop::relay
