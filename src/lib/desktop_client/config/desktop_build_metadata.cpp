#include "desktop_client/config/desktop_build_metadata.h"

namespace zorvan::desktop {

namespace {

QString normalized_or(const QString& text, const char* fallback) {
    const QString normalized = text.trimmed().toLower();
    return normalized.isEmpty() ? QString::fromLatin1(fallback) : normalized;
}

} // namespace

namespace {

// This release's version, code, arch and channel with one platform's packaging.
DesktopBuildMetadata release_build_metadata(const char* platform, const char* package_kind, const char* update_mode) {
    return make_desktop_build_metadata(
        QString::fromLatin1(kDesktopBuildVersion), kDesktopBuildVersionCode, QString::fromLatin1(platform),
        QString::fromLatin1(kDesktopBuildArch), QString::fromLatin1(package_kind),
        QString::fromLatin1(kDesktopBuildDistributionChannel), QString::fromLatin1(update_mode), QString());
}

} // namespace

QJsonObject DesktopBuildMetadata::to_json() const {
    return QJsonObject{
        {QStringLiteral("version"), version},
        {QStringLiteral("version_code"), static_cast<qint64>(version_code)},
        {QStringLiteral("platform"), platform},
        {QStringLiteral("arch"), arch},
        {QStringLiteral("package_kind"), package_kind},
        {QStringLiteral("distribution_channel"), distribution_channel},
        {QStringLiteral("update_mode"), update_mode},
        {QStringLiteral("store_id"), store_id},
        {QStringLiteral("self_hosted_updates"), self_hosted_updates},
        {QStringLiteral("package_manager_updates"), package_manager_updates},
        {QStringLiteral("store_managed"), store_managed},
    };
}

DesktopBuildMetadata make_desktop_build_metadata(const QString& version, std::int64_t version_code,
                                                 const QString& platform, const QString& arch,
                                                 const QString& package_kind, const QString& distribution_channel,
                                                 const QString& update_mode, const QString& store_id) {
    DesktopBuildMetadata metadata;
    metadata.version = version.trimmed();
    if (metadata.version.isEmpty()) {
        metadata.version = QStringLiteral("0.0.0");
    }
    metadata.version_code = version_code < 1 ? 0 : version_code;
    metadata.platform = normalized_or(platform, "unknown");
    metadata.arch = normalized_or(arch, "unknown");
    metadata.package_kind = normalized_or(package_kind, "local");
    metadata.distribution_channel = normalized_or(distribution_channel, "local");
    metadata.update_mode = normalized_or(update_mode, "manual");
    metadata.store_id = store_id.trimmed();
    metadata.self_hosted_updates = metadata.update_mode == QLatin1String("self_hosted");
    metadata.package_manager_updates = metadata.update_mode == QLatin1String("package_manager");
    metadata.store_managed = metadata.update_mode == QLatin1String("store_managed");
    return metadata;
}

DesktopBuildMetadata windows_desktop_build_metadata() {
    return release_build_metadata(kWindowsBuildPlatform, kWindowsBuildPackageKind, kWindowsBuildUpdateMode);
}

DesktopBuildMetadata linux_desktop_build_metadata() {
    return release_build_metadata(kLinuxBuildPlatform, kLinuxBuildPackageKind, kLinuxBuildUpdateMode);
}

const DesktopBuildMetadata& current_desktop_build_metadata() {
#ifdef _WIN32
    static const DesktopBuildMetadata metadata = windows_desktop_build_metadata();
#else
    static const DesktopBuildMetadata metadata = linux_desktop_build_metadata();
#endif
    return metadata;
}

} // namespace zorvan::desktop
