#include "desktop_app/desktop_list_model_roles.h"

QHash<int, QByteArray> list_model_role_names(const QMetaEnum& roles) {
    static const QByteArray suffix = QByteArrayLiteral("Role");
    QHash<int, QByteArray> names;
    names.reserve(roles.keyCount());
    for (int i = 0; i < roles.keyCount(); ++i) {
        QByteArray name(roles.key(i));
        if (name.endsWith(suffix)) {
            name.chop(suffix.size());
        }
        if (!name.isEmpty()) {
            name[0] = static_cast<char>(QChar::toLower(static_cast<char32_t>(name[0])));
        }
        names.insert(roles.value(i), name);
    }
    return names;
}
