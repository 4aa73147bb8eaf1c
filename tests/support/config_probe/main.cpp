// zv_config_probe [explicit path]: prints the loaded configuration's outcome as one JSON line.
#include "desktop_client/config/desktop_config.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Zorvanta"));
    QCoreApplication::setApplicationName(QStringLiteral("Zorvanta"));
    const QStringList args = QCoreApplication::arguments();
    const auto config = zorvan::desktop::load_desktop_config(args.size() > 1 ? args.at(1) : QString());
    const QJsonObject out{
        {"valid", config.valid},
        {"error", config.error},
        {"profile_id", config.profile_id},
        {"config_path", config.config_path},
        {"config_source", zorvan::desktop::desktop_config_source_name(config.config_source)},
        {"override_requested", config.override_requested},
        {"loaded", config.loaded},
        {"log_dir", config.log_dir},
        {"log_debug", config.log_debug},
        {"bootstrap_app_base_url", config.bootstrap_app_base_url.toString()},
    };
    std::puts(QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return 0;
}
