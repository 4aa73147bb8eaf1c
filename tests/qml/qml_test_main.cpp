// Qt Quick Test runner for the desktop QML module: Basic style, the module's import location on the
// engine, a colour scheme source the tests set directly, and a failed run on any QML warning that
// comes outside a test function (inside one, each case's failOnWarning catches it).
#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickStyle>
#include <QtQuickTest/quicktest.h>
#include <cstdio>

#include "desktop_app/desktop_color_scheme_source.h"

namespace {

int qml_warnings = 0;
constexpr int kSkippedExitCode = 77;

}  // namespace

class QmlTestSetup : public QObject {
    Q_OBJECT

public:
    QmlTestSetup() { QQuickStyle::setStyle("Basic"); }

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        // Every QML warning of the engine, also those of loading a file outside any test function;
        // no test here expects one.
        QObject::connect(engine, &QQmlEngine::warnings, [](const QList<QQmlError>& warnings) {
            qml_warnings += int(warnings.size());
        });
        // Where explicit imports find the module definitions: "qrc:/qt/qml" is an import path by
        // default only from Qt 6.5 on, the resource root never.
        engine->addImportPath("qrc:/qt/qml");
        engine->addImportPath("qrc:/");
        scheme_.setColorScheme(zorvan::desktop::DesktopColorSchemeSource::kNoScheme);
        engine->rootContext()->setContextProperty("desktopColorScheme", &scheme_);
        const QString gallery = qEnvironmentVariable("ZV_QML_GALLERY_DIR");
        if (!gallery.isEmpty()) {
            QDir().mkpath(gallery);
        }
        engine->rootContext()->setContextProperty("galleryDirectory", QDir::fromNativeSeparators(gallery));
    }

private:
    zorvan::desktop::DesktopColorSchemeSource scheme_;
};

int main(int argc, char** argv) {
    // The gallery is drawn on X (under xvfb-run); without a display it is skipped, not failed.
    if (qEnvironmentVariable("QT_QPA_PLATFORM") == "xcb" && qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "No X display: skipped\n");
        return kSkippedExitCode;
    }
    QmlTestSetup setup;
    const int result = quick_test_main_with_setup(argc, argv, "zorvanta_qml", nullptr, &setup);
    if (qml_warnings > 0) {
        std::fprintf(stderr, "FAIL: %d QML warning(s), see above\n", qml_warnings);
        return result == 0 ? 1 : result;
    }
    return result;
}

#include "qml_test_main.moc"
