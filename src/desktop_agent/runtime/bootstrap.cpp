#include "desktop_agent/runtime/bootstrap.h"

#include "core/logger.h"
#include "core/logging.h"
#include "core/private_paths.h"
#include "desktop_client/crash_dumps/desktop_crash_dump.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>

namespace zorvan::desktop::agent_detail {

namespace {

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

} // namespace

void tighten_private_data(const QString& log_dir) {
    // The organisation folder holds only this product's data of this user.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!data.isEmpty()) {
        tighten_private_tree(QFile::encodeName(QFileInfo(data).absolutePath()).toStdString());
    }
    // A configured log folder may be a shared place: only our logs and crash reports in it.
    const QDir logs(log_dir);
    for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files | QDir::Hidden)) {
        tighten_private_tree(QFile::encodeName(logs.filePath(name)).toStdString());
    }
    tighten_private_tree(QFile::encodeName(logs.filePath(QStringLiteral("crash-dumps"))).toStdString());
}

QCommandLineOption agent_config_file_option() {
    return QCommandLineOption(QStringList{"config", "config-file"}, "Load desktop config from <path>.", "path");
}

QCommandLineOption agent_profile_option() {
    return QCommandLineOption(QStringList{"profile"}, "Use <id> as the desktop profile id.", "id");
}

void agent_qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const char* category = context.category != nullptr ? context.category : "default";
    const QByteArray text = message.toUtf8();
    const std::string_view utf8(text.constData(), static_cast<std::size_t>(text.size()));
    switch (type) {
    case QtDebugMsg: ZV_LOG_DEBUG("qt category={} message={}", category, utf8); break;
    case QtInfoMsg: ZV_LOG_INFO("qt category={} message={}", category, utf8); break;
    case QtWarningMsg: ZV_LOG_WARNING("qt category={} message={}", category, utf8); break;
    case QtCriticalMsg: ZV_LOG_ERROR("qt category={} message={}", category, utf8); break;
    case QtFatalMsg: ZV_LOG_ERROR("qt category={} fatal_message={}", category, utf8); std::abort();
    }
}

std::optional<AgentRuntimeConfig> bootstrap_agent_runtime(QCoreApplication& app, int& exit_code) {
    exit_code = kAgentBootstrapFailureExitCode;
    DesktopBuildMetadata build = current_desktop_build_metadata();

    QCoreApplication::setOrganizationName("Zorvanta");
    QCoreApplication::setApplicationName("Zorvanta");
    QCoreApplication::setApplicationVersion(build.version);

    QCommandLineParser parser;
    parser.setApplicationDescription("Zorvanta background agent");
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption config_option = agent_config_file_option();
    const QCommandLineOption profile_option = agent_profile_option();
    parser.addOption(config_option);
    parser.addOption(profile_option);
    parser.process(app);

    const QString explicit_path = parser.value(config_option).trimmed();
    DesktopConfig config = load_desktop_config(explicit_path);
    if (!config.valid) {
        std::fprintf(stderr, "%s\n", config.error.toLocal8Bit().constData());
        std::fflush(stderr);
        return std::nullopt;
    }

    QString profile_id = parser.value(profile_option).trimmed();
    if (profile_id.isEmpty()) {
        profile_id = config.profile_id.trimmed();
    }
    DesktopEndpointConfig desktop_config = static_cast<const DesktopEndpointConfig&>(config);
    // Only a log folder left at the configuration's own default follows the chosen profile.
    if (!profile_id.isEmpty() && desktop_config.log_dir == default_log_dir(config.profile_id)) {
        desktop_config.log_dir = default_log_dir(profile_id);
    }

    tighten_private_data(desktop_config.log_dir);
    init_logger(kAgentLoggerName, desktop_config.log_dir.toUtf8().toStdString(), desktop_config.log_debug,
                kAgentLogFileSizeLimitBytes);
    qInstallMessageHandler(agent_qt_message_handler);

    const CrashDumpStatus crash_dumps = setup_crash_dumps(desktop_config.log_dir, "agent", build.version, QString());
    if (crash_dumps.enabled) {
        ZV_LOG_INFO("desktop_agent crash_dumps enabled=true database={} handler={}", crash_dumps.database_path,
                    crash_dumps.handler_path);
    } else {
        ZV_LOG_WARNING("desktop_agent crash_dumps enabled=false database={} handler={} error={}",
                       crash_dumps.database_path, crash_dumps.handler_path, crash_dumps.error);
    }

    AgentExecutableIdentity executable = expected_agent_identity(QCoreApplication::applicationFilePath());
    if (!executable.is_valid()) {
        ZV_LOG_ERROR("desktop_agent executable_identity_unavailable error={}", executable.error);
        return std::nullopt;
    }

    const QString endpoint = ipc::endpoint_name_for_scope(profile_id);
    if (endpoint.isEmpty()) {
        ZV_LOG_ERROR("desktop_agent endpoint_identity_unavailable");
        return std::nullopt;
    }

    ZV_LOG_INFO(
        "desktop_agent start config_path={} config_source={} override_requested={} profile_id={} loaded={} "
        "log_dir={} log_debug={} endpoint={}",
        config.config_path, desktop_config_source_name(config.config_source), bool_text(config.override_requested),
        profile_id, bool_text(config.loaded), desktop_config.log_dir, bool_text(desktop_config.log_debug), endpoint);
    ZV_LOG_INFO("desktop_agent executable_identity path={} fingerprint={}", executable.path, executable.fingerprint());
    if (!config.error.isEmpty()) {
        ZV_LOG_WARNING("desktop_agent config_error={}", config.error);
    }

    AgentRuntimeConfig result;
    result.build = std::move(build);
    result.desktop_config = std::move(desktop_config);
    result.executable = std::move(executable);
    result.profile_id = std::move(profile_id);
    result.endpoint = endpoint;
    result.config_path = config.override_requested ? QFileInfo(config.config_path).absoluteFilePath() : QString();
    return result;
}

} // namespace zorvan::desktop::agent_detail
