#include "desktop_app/desktop_app_startup.h"

#include "core/logger.h"
#include "core/logging.h"
#include "core/termination_signals.h"
#include "desktop_app/desktop_agent_launch_manager.h"
#include "desktop_app/desktop_app_controller.h"
#include "desktop_app/desktop_color_scheme_source.h"
#include "desktop_app/desktop_windows_job_launch.h"
#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/ssl_cert_file.h"
#include "desktop_client/crash_dumps/desktop_crash_dump.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_client/routing/desktop_endpoint_resolver.h"
#include "desktop_client/state/desktop_state_store.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDBusConnection>
#include <QFileInfo>
#include <QIcon>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QStyleHints>
#include <QTranslator>
#include <QUrl>
#include <QWindow>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace zorvan::desktop {

namespace {

constexpr char kWindowIconPath[] = ":/qml/assets/zorvanta-logo.png";
constexpr char kTranslationPattern[] = ":/i18n/zorvanta_desktop_%1.qm";
constexpr std::uint64_t kDesktopLogSizeLimit = 20971520;
constexpr int kFatalLogDrainMs = 5000;

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

void add_options(QCommandLineParser& parser) {
    parser.setApplicationDescription("Zorvanta");
    parser.addOption(make_help_option());
    parser.addVersionOption();
    parser.addOption(make_config_option());
}

void write_stdout(const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

QTranslator& process_translator() {
    static QTranslator translator;
    return translator;
}

void log_agent_outcome(const AgentLaunchOutcome& o) {
    if (o.connected) {
        ZV_LOG_INFO("desktop_agent connected endpoint={} started={} replaced_existing={} replacement_reason={} "
                    "path={} expected_fp={} reported_path={} reported_fp={} replaced_path={} replaced_fp={}",
                    o.endpoint, bool_text(o.started), bool_text(o.replaced_existing), o.replacement_reason, o.path,
                    o.expected_fp, o.reported_path, o.reported_fp, o.replaced_path, o.replaced_fp);
    } else if (o.start_pending) {
        ZV_LOG_INFO("desktop_agent start_pending endpoint={} started={} replaced_existing={} replacement_reason={} "
                    "path={} expected_fp={} reported_path={} reported_fp={} replaced_path={} replaced_fp={} "
                    "error={}",
                    o.endpoint, bool_text(o.started), bool_text(o.replaced_existing), o.replacement_reason, o.path,
                    o.expected_fp, o.reported_path, o.reported_fp, o.replaced_path, o.replaced_fp, o.error);
    } else {
        ZV_LOG_WARNING("desktop_agent unavailable endpoint={} replaced_existing={} replacement_reason={} path={} "
                       "expected_fp={} reported_path={} reported_fp={} replaced_path={} replaced_fp={} error={}",
                       o.endpoint, bool_text(o.replaced_existing), o.replacement_reason, o.path, o.expected_fp,
                       o.reported_path, o.reported_fp, o.replaced_path, o.replaced_fp, o.error);
    }
}

} // namespace

QCommandLineOption make_help_option() {
    return QCommandLineOption(QStringList{"?", "h", "help"}, "Displays help on commandline options.");
}

QCommandLineOption make_config_option() {
    return QCommandLineOption(QStringList{"config", "config-file"}, "Load desktop config from <path>.", "path");
}

bool argv_contains(int argc, char** argv, const QString& text) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && QString::fromLocal8Bit(argv[i]) == text) {
            return true;
        }
    }
    return false;
}

QString executable_name(int argc, char** argv) {
    if (argc > 0 && argv[0] != nullptr) {
        const QString name = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
        if (!name.isEmpty()) {
            return name;
        }
    }
    return "zorvanta_desktop";
}

QStringList arguments_from_argv(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr) {
            arguments << QString::fromLocal8Bit(argv[i]);
        }
    }
    return arguments;
}

bool handle_early_command_line(int argc, char** argv, const DesktopBuildMetadata& build) {
    QCommandLineParser parser;
    add_options(parser);
    const QCommandLineOption help = make_help_option();
    (void)parser.parse(arguments_from_argv(argc, argv));

    bool help_requested = parser.isSet(help);
    for (const char* flag : {"-?", "-h", "--help", "--help-all"}) {
        help_requested = help_requested || argv_contains(argc, argv, QString::fromLatin1(flag));
    }
    if (help_requested) {
        QString text = parser.helpText();
        text.replace("<executable_name>", executable_name(argc, argv));
        write_stdout(text);
        return true;
    }
    if (parser.isSet("version") || argv_contains(argc, argv, "-v") || argv_contains(argc, argv, "--version")) {
        write_stdout(QString("Zorvanta %1\n").arg(build.version, 0, QLatin1Char(' ')));
        return true;
    }
    return false;
}

QString parse_config_path(QCoreApplication& app) {
    QCommandLineParser parser;
    add_options(parser);
    parser.process(app);
    return parser.value(make_config_option()).trimmed();
}

QStringList translator_candidates(const QString& locale_name) {
    const QString pattern = QString::fromLatin1(kTranslationPattern);
    return {pattern.arg(locale_name), pattern.arg(locale_name.size() > 2 ? locale_name.left(2) : locale_name),
            pattern.arg("en")};
}

int load_translation(QTranslator& translator, const QString& locale_name) {
    const QStringList candidates = translator_candidates(locale_name);
    for (int i = 0; i < candidates.size(); ++i) {
        if (translator.load(candidates[i])) {
            return i;
        }
    }
    return -1;
}

void install_translator(QCoreApplication& app) {
    QTranslator& translator = process_translator();
    if (load_translation(translator, QLocale().name()) >= 0) {
        app.installTranslator(&translator);
    }
}

void desktop_qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const char* category = context.category != nullptr ? context.category : "default";
    const QByteArray text = message.toUtf8();
    const std::string_view utf8(text.constData(), static_cast<std::size_t>(text.size()));
    switch (type) {
    case QtDebugMsg: ZV_LOG_DEBUG("qt category={} message={}", category, utf8); break;
    case QtInfoMsg: ZV_LOG_INFO("qt category={} message={}", category, utf8); break;
    case QtWarningMsg: ZV_LOG_WARNING("qt category={} message={}", category, utf8); break;
    case QtCriticalMsg: ZV_LOG_ERROR("qt category={} message={}", category, utf8); break;
    case QtFatalMsg:
        ZV_LOG_ERROR("qt category={} fatal_message={}", category, utf8);
        // An abort runs no exit handlers: without this wait the queued lines, this one first, are lost.
        try {
            Logger::instance().wait_until_written(std::chrono::milliseconds(kFatalLogDrainMs));
        } catch (const std::exception&) {
        }
        std::abort();
    }
}

void install_desktop_message_handler() {
    qInstallMessageHandler(desktop_qt_message_handler);
}

int color_scheme_for_theme(const QString& theme) {
    if (theme == QLatin1String("light")) {
        return DesktopColorSchemeSource::kLightScheme;
    }
    if (theme == QLatin1String("dark")) {
        return DesktopColorSchemeSource::kDarkScheme;
    }
    return DesktopColorSchemeSource::kNoScheme;
}

int apply_color_scheme(const DesktopAppController& controller) {
    const int scheme = color_scheme_for_theme(controller.appSettingTheme());
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    QGuiApplication::styleHints()->setColorScheme(static_cast<Qt::ColorScheme>(scheme));
#endif
    return scheme;
}

QString log_text_without_port(const QUrl& url) {
    if (!url.isValid() || url.isEmpty() || url.host().isEmpty()) {
        return "<invalid>";
    }
    return url.scheme().toLower() + "://" + url.host().toLower();
}

int run_desktop_app(int argc, char** argv, const QUrl& entry) {
    const DesktopBuildMetadata build = current_desktop_build_metadata();
    if (handle_early_command_line(argc, argv, build)) {
        return 0;
    }
    const WindowsJobLaunchResult job = relaunch_outside_windows_job();
    if (job.relaunched) {
        return 0;
    }

    QQuickStyle::setStyle("Basic");
    QApplication app(argc, argv);
    trust_certificates_from_ssl_cert_file();
    const QIcon icon(QString::fromLatin1(kWindowIconPath));
    QApplication::setWindowIcon(icon);
    QCoreApplication::setOrganizationName("Zorvanta");
    QCoreApplication::setApplicationName("Zorvanta");
    QCoreApplication::setApplicationVersion(build.version);
    install_translator(app);
    const QString explicit_path = parse_config_path(app);

    const DesktopConfig config = load_desktop_config(explicit_path);
    if (!config.valid) {
        std::fprintf(stderr, "%s\n", config.error.toLocal8Bit().constData());
        std::fflush(stderr);
        return 1;
    }
    const QString state_path = default_desktop_state_path(config.profile_id);
    const QString service_name = secure_store_service_name(config.profile_id);

    init_logger(kDesktopLoggerName, config.log_dir.toUtf8().toStdString(), config.log_debug, kDesktopLogSizeLimit);
    install_desktop_message_handler();
    zorvan::quit_on_termination_signals(app, "desktop_app");
    ZV_LOG_INFO("desktop_app windows_launch pid={} session={} elevated={} in_job={} job_flags={} origin_job_flags={} "
                "outcome={} win32_error={}",
                static_cast<long long>(::getpid()), optional_number_text(job.session_id), tri_state_text(job.elevated),
                tri_state_text(job.in_job), optional_number_text(job.job_flags),
                optional_number_text(job.origin_job_flags), job.outcome, job.win32_error);

    const CrashDumpStatus crash_dumps = setup_crash_dumps(config.log_dir, "desktop", build.version, QString());
    if (crash_dumps.enabled) {
        ZV_LOG_INFO("desktop_app crash_dumps enabled=true database={} handler={}", crash_dumps.database_path,
                    crash_dumps.handler_path);
    } else {
        ZV_LOG_WARNING("desktop_app crash_dumps enabled=false database={} handler={} error={}",
                       crash_dumps.database_path, crash_dumps.handler_path, crash_dumps.error);
    }
    ZV_LOG_INFO("desktop_app start config_path={} config_source={} override_requested={} profile_id={} loaded={} "
                "log_dir={} log_debug={} state_path={} secure_store_service={} secure_store_timeout_ms={}",
                config.config_path, desktop_config_source_name(config.config_source),
                bool_text(config.override_requested), config.profile_id, bool_text(config.loaded), config.log_dir,
                bool_text(config.log_debug), state_path, service_name, config.secure_store_timeout_ms);
    ZV_LOG_INFO("desktop_build version={} version_code={} platform={} arch={} package_kind={} channel={} "
                "update_mode={} store_id={} store_managed={} self_hosted_updates={}",
                build.version, build.version_code, build.platform, build.arch, build.package_kind,
                build.distribution_channel, build.update_mode, build.store_id, bool_text(build.store_managed),
                bool_text(build.self_hosted_updates));
    if (!config.error.isEmpty()) {
        ZV_LOG_WARNING("desktop_config error={}", config.error);
    }

    const AgentLaunchOutcome launch = launch_or_replace_agent(config, kDesktopAgentWaitBudgetMs);
    log_agent_outcome(launch);

    SqliteDesktopStateStore state_store(state_path);
    QString state_error;
    const bool state_open = state_store.open(&state_error);
    ZV_LOG_INFO("desktop_state path={} open={} error={}", state_path, bool_text(state_open), state_error);
    SqliteDesktopStateStore* store = state_open ? &state_store : nullptr;

    DesktopEndpointResolver endpoints(static_cast<const DesktopEndpointConfig&>(config), store);
    QUrl web_base_url = endpoints.active_endpoints().app_base_url;
    const QString web_override = qEnvironmentVariable("ZORVANTA_WEB_BASE_URL").trimmed();
    const bool web_overridden = !web_override.isEmpty();
    if (web_overridden) {
        web_base_url = QUrl(web_override, QUrl::TolerantMode);
        ZV_LOG_WARNING("legacy_web_base_override endpoint={}", log_text_without_port(web_base_url));
    }
    ZV_LOG_INFO("desktop_bootstrap endpoint={}", log_text(endpoints.active_endpoints().api_base_url));

    std::unique_ptr<SecureStore> secure_store = make_secure_store(service_name, config.secure_store_timeout_ms);
    DesktopAppController controller(&endpoints, secure_store.get(), web_base_url, web_overridden, store, nullptr,
                                    launch);
    apply_color_scheme(controller);
    QObject::connect(&controller, &DesktopAppController::appSettingsChanged, &app,
                     [&controller] { apply_color_scheme(controller); });

    DesktopColorSchemeSource color_scheme;
    follow_portal_color_scheme(color_scheme, QDBusConnection::sessionBus());

    int exit_code = 0;
    {
        QQmlApplicationEngine engine;
        // The module's files live under both roots; the engine finds its own definition files there.
        engine.addImportPath("qrc:/");
        engine.addImportPath("qrc:/qt/qml");
        engine.rootContext()->setContextProperty("desktopController", &controller);
        engine.rootContext()->setContextProperty("desktopColorScheme", &color_scheme);
        QObject::connect(
            &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(-1); },
            Qt::QueuedConnection);
        engine.load(entry);
        const QList<QObject*> roots = engine.rootObjects();
        if (!roots.isEmpty()) {
            if (auto* window = qobject_cast<QWindow*>(roots.first())) {
                window->setIcon(icon);
                controller.set_main_window(window);
            }
        }
        exit_code = QApplication::exec();
    }
    return exit_code;
}

} // namespace zorvan::desktop
