// What a build's record decides about updates: its release component, whether it updates itself or through
// the system package manager, and whether it checks for updates at all.
#include "desktop_client/updates/desktop_update_client.h"

#include "desktop_client/updates/desktop_update_client_detail.h"

namespace zorvan::desktop {

namespace {

QString normalized(const QString& text) {
    return text.trimmed().toLower();
}

} // namespace

namespace update_client_detail {

QString release_query_package_kind(const DesktopBuildMetadata& build) {
    return normalized(build.platform) == QLatin1String("macos") &&
                   normalized(build.package_kind) == QLatin1String("pkg")
               ? QStringLiteral("pkg")
               : QString();
}

} // namespace update_client_detail

QString update_component_code(const DesktopBuildMetadata& build) {
    const QString platform = normalized(build.platform);
    const QString kind = normalized(build.package_kind);
    if (platform == QLatin1String("windows") && kind == QLatin1String("msi")) {
        return QStringLiteral("ZV_DESKTOP_WIN");
    }
    if (platform == QLatin1String("macos") && kind == QLatin1String("pkg")) {
        return QStringLiteral("ZV_DESKTOP_MAC");
    }
    if (platform == QLatin1String("linux")) {
        if (kind == QLatin1String("deb")) {
            return QStringLiteral("ZV_DESKTOP_DEB");
        }
        if (kind == QLatin1String("rpm")) {
            return QStringLiteral("ZV_DESKTOP_RHEL");
        }
        if (kind == QLatin1String("tar")) {
            return QStringLiteral("ZV_DESKTOP_TAR");
        }
    }
    return QString();
}

bool supports_self_hosted_updates(const DesktopBuildMetadata& build) {
    return build.self_hosted_updates && !update_component_code(build).isEmpty();
}

bool supports_package_manager_updates(const DesktopBuildMetadata& build) {
    const QString kind = normalized(build.package_kind);
    return build.package_manager_updates && normalized(build.platform) == QLatin1String("linux") &&
           (kind == QLatin1String("deb") || kind == QLatin1String("rpm"));
}

bool supports_update_checks(const DesktopBuildMetadata& build) {
    return supports_self_hosted_updates(build) || supports_package_manager_updates(build);
}

} // namespace zorvan::desktop
