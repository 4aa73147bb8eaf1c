#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlprivate.h>
#include <cstddef>

class QUrl;

// Registers Zorvanta.Desktop: the module at 254.0, its native elements at 254, then up to 254.254.
// The engine calls it the first time the module is imported.
void qml_register_types_Zorvanta_Desktop();

// Registers Zorvanta.Account at 1.0; its types come from its definition file.
void qml_register_types_Zorvanta_Account();

namespace zorvan::desktop {

// The ahead-of-time compiled unit of a module file, by resource path ("/qml/Main.qml").
class QmlCacheUnitRegistry {
public:
    struct Entry {
        const char* resource_path;
        const QQmlPrivate::CachedQmlUnit* unit;
    };
    template <std::size_t N>
    explicit QmlCacheUnitRegistry(const Entry (&entries)[N]) : QmlCacheUnitRegistry(entries, N) {}
    QmlCacheUnitRegistry(const Entry* entries, std::size_t count);

    const QQmlPrivate::CachedQmlUnit* unit(const QString& resource_path) const;
    QStringList paths() const;

private:
    QHash<QString, const QQmlPrivate::CachedQmlUnit*> units_;
    QStringList order_;
};

const QmlCacheUnitRegistry& desktop_qml_cache_units();
const QmlCacheUnitRegistry& account_qml_cache_units();

// The compiled unit for a "qrc" URL of a module file, or null: the engine then compiles the source.
const QQmlPrivate::CachedQmlUnit* lookup_cached_qml_unit(const QUrl& url);
const QQmlPrivate::CachedQmlUnit* lookup_cached_account_qml_unit(const QUrl& url);

}  // namespace zorvan::desktop
