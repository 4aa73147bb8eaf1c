#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPluginLoader>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlEngineExtensionPlugin>
#include <QQmlError>
#include <QRegularExpression>
#include <QSet>
#include <QSvgRenderer>
#include <QTranslator>
#include <QUrl>
#include <memory>

#include "desktop_app/qml_module_registration.h"

namespace {

QByteArray resource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "missing resource " << path.toStdString();
        return {};
    }
    return file.readAll();
}

const QStringList kTypes = {
    "AppDrawer", "CommandButton", "CompactComboBox", "CompactMenu", "CompactMenuItem", "CompactTextField",
    "CloudTransfersWorkspace", "ConfirmActionDialog", "DrawerAction", "DesktopTheme", "DesktopAccountSettings",
    "Main", "PasswordVisibilityButton", "RelayWorkspace", "SettingsSlider", "SettingsDialog", "SignInDialog",
    "StatusTile", "TeamsWorkspace", "ToggleSwitch", "TransfersWorkspace", "TransferPerformanceSettings",
    "TransferDetailsFileList", "TransferEditDialog", "TransferDestinationDialog", "VaultLockStatus",
    "VaultWorkspace", "WorkspaceView"};

// Icon name and the theme role its variants are drawn in.
const QList<std::pair<QString, QString>> kIcons = {
    {"chevron-down.svg", "muted"},
    {"password-eye.svg", "ink"},
    {"password-eye-off.svg", "ink"},
    {"source-file.svg", "positive"},
    {"source-folder.svg", "info"},
    {"vault-locked.svg", "warning"},
    {"vault-unlocked.svg", "positive"},
    {"settings-account.svg", "accent"},
    {"settings-advanced.svg", "accent"},
    {"settings-device.svg", "accent"},
    {"settings-performance.svg", "accent"},
    {"nav-zorvan-transfer.svg", "ink"},
    {"nav-zorvan-transfer-selected.svg", "accentText"},
    {"nav-transfers.svg", "ink"},
    {"nav-transfers-selected.svg", "accentText"},
    {"nav-teams.svg", "ink"},
    {"nav-teams-selected.svg", "accentText"},
    {"nav-vault.svg", "ink"},
    {"nav-vault-selected.svg", "accentText"},
};

TEST(QmlModuleResources, HoldsEveryPathOfTheTree) {
    QStringList paths = {":/qmldir",
                         ":/Zorvanta/Desktop/qmldir",
                         ":/qml/qmldir",
                         ":/qml/assets/zorvanta-logo.png",
                         ":/qml/assets/vault_recovery_words.js",
                         ":/i18n/zorvanta_desktop_en.qm",
                         ":/qt/qml/Zorvanta/Account/qmldir",
                         ":/qt/qml/Zorvanta/Account/AccountGlobalSettings.qml",
                         ":/qt/qml/Zorvanta/Account/AccountQrCode.qml",
                         ":/qt/qml/Zorvanta/Account/AccountQr.js"};
    for (const QString& type : kTypes) {
        paths << ":/qml/" + type + ".qml";
    }
    for (const auto& [name, role] : kIcons) {
        paths << ":/qml/assets/" + name << ":/qml/assets/themed/dark-" + name
              << ":/qml/assets/themed/light-" + name << ":/zorvanta/icons/" + name;
    }
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(QFile::exists(path));
    }
}

TEST(QmlModuleResources, ModuleDefinitionHasItsThirtyThreeLinesInBothCopies) {
    const QByteArray root = resource(":/qmldir");
    EXPECT_EQ(root, resource(":/Zorvanta/Desktop/qmldir"));

    QStringList expected = {"module Zorvanta.Desktop", "typeinfo zorvanta_desktop.qmltypes", "prefer :/"};
    for (const QString& type : kTypes) {
        expected << QString("%1%2 254.0 qml/%2.qml").arg(type == "DesktopTheme" ? "singleton " : "", type);
    }
    expected << "depends QtQuick" << "";
    EXPECT_EQ(QString::fromUtf8(root).split("\r\n"), expected);
    EXPECT_FALSE(root.contains("\n\n"));
    EXPECT_EQ(root.count('\n'), root.count("\r\n"));
}

TEST(QmlModuleResources, EveryTypeLineResolvesToACompilableFile) {
    QQmlEngine engine;
    for (const QString& line : QString::fromUtf8(resource(":/qmldir")).split("\r\n")) {
        const QRegularExpressionMatch match = QRegularExpression("254\\.0 (qml/\\w+\\.qml)$").match(line);
        if (!match.hasMatch()) {
            continue;
        }
        SCOPED_TRACE(line.toStdString());
        const QString path = ":/" + match.captured(1);
        ASSERT_TRUE(QFile::exists(path));
        if (line.startsWith("singleton ")) {
            // A singleton cannot be compiled on its own: a sibling reads it.
            QQmlComponent probe(&engine);
            probe.setData("import QtQuick\nQtObject { readonly property color c: DesktopTheme.window }",
                          QUrl("qrc:/qml/SingletonProbe.qml"));
            std::unique_ptr<QObject> object(probe.create());
            ASSERT_TRUE(object) << probe.errorString().toStdString();
            EXPECT_TRUE(object->property("c").value<QColor>().isValid());
            continue;
        }
        // Compiling (not creating) checks that the file and everything it names resolve.
        QQmlComponent component(&engine, QUrl("qrc" + path));
        EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
    }
}

// Qt 6.4 resolves the siblings of a component, and DesktopTheme as a singleton, only from the
// definition in the component's own folder; a folder definition of just "prefer :/" resolves nothing.
TEST(QmlModuleResources, SourceFolderDefinitionIsTheModuleDefinitionPreferringTheResourceRoot) {
    const QByteArray folder = resource(":/qml/qmldir");
    EXPECT_EQ(folder, resource(":/qmldir"));
    EXPECT_TRUE(folder.contains("\r\nprefer :/\r\n"));
}

TEST(QmlModuleResources, SecondIconCopyIsByteIdenticalToTheBases) {
    for (const auto& [name, role] : kIcons) {
        SCOPED_TRACE(name.toStdString());
        const QByteArray base = resource(":/qml/assets/" + name);
        EXPECT_FALSE(base.isEmpty());
        EXPECT_EQ(resource(":/zorvanta/icons/" + name), base);
    }
}

TEST(QmlModuleResources, EveryIconIsADrawableSvg) {
    for (const auto& [name, role] : kIcons) {
        for (const QString& path : {":/qml/assets/" + name, ":/qml/assets/themed/dark-" + name,
                                    ":/qml/assets/themed/light-" + name}) {
            SCOPED_TRACE(path.toStdString());
            QSvgRenderer renderer(path);
            EXPECT_TRUE(renderer.isValid());
            EXPECT_EQ(renderer.viewBox().size(), name == "chevron-down.svg" ? QSize(16, 16) : QSize(24, 24));
        }
    }
}

TEST(QmlModuleResources, LogoIsA128SquareImageWithAlpha) {
    const QImage logo(":/qml/assets/zorvanta-logo.png");
    ASSERT_FALSE(logo.isNull());
    EXPECT_EQ(logo.size(), QSize(128, 128));
    EXPECT_TRUE(logo.hasAlphaChannel());
    EXPECT_EQ(qAlpha(logo.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(logo.pixel(64, 64)), 255);
}

TEST(QmlModuleResources, RecoveryWordListHoldsTheEffLongListAsAFrozenArray) {
    const QByteArray script = resource(":/qml/assets/vault_recovery_words.js");
    EXPECT_TRUE(script.contains("window.vault_recovery_words = Object.freeze(["));
    const qsizetype open = script.indexOf('[');
    const qsizetype close = script.lastIndexOf(']');
    ASSERT_GE(open, 0);
    ASSERT_GT(close, open);
    QByteArray array = script.mid(open, close - open + 1);
    // One quoted word per line, each followed by a comma, the last one too.
    const QList<QByteArray> lines = array.mid(2, array.size() - 4).split('\n');
    ASSERT_EQ(lines.size(), 7776);
    for (const QByteArray& line : lines) {
        ASSERT_TRUE(QRegularExpression(R"(^\s*"[a-z-]{3,9}",$)").match(QString::fromLatin1(line)).hasMatch())
            << line.toStdString();
    }
    qsizetype last = array.size() - 2;
    while (QByteArray(" \t\r\n").contains(array.at(last))) {
        --last;
    }
    ASSERT_EQ(array.at(last), ',');
    array.remove(last, 1);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(array, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    const QJsonArray words = document.array();
    ASSERT_EQ(words.size(), 7776);
    EXPECT_EQ(words.first().toString(), "abacus");
    EXPECT_EQ(words.last().toString(), "zoom");
    QSet<QString> seen;
    QString previous;
    for (const auto& value : words) {
        const QString word = value.toString();
        EXPECT_TRUE(!seen.contains(word)) << word.toStdString();
        EXPECT_LT(previous, word);
        seen.insert(word);
        previous = word;
    }
}

TEST(QmlModuleResources, EnglishCatalogueTranslatesTextsToThemselves) {
    QTranslator translator;
    ASSERT_TRUE(translator.load(":/i18n/zorvanta_desktop_en.qm"));
    EXPECT_EQ(translator.language(), "en_US");
    struct Case {
        const char* context;
        const char* source;
    };
    const Case cases[] = {
        {"ConfirmActionDialog", "Confirm action"},
        {"ConfirmActionDialog", "Cancel"},
        {"PasswordVisibilityButton", "Show password"},
        {"PasswordVisibilityButton", "Hide password"},
        {"WorkspaceView", "Status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(translator.translate(c.context, c.source), QString::fromUtf8(c.source));
    }
    // A text of another context is not in it.
    EXPECT_TRUE(translator.translate("WorkspaceView", "Confirm action").isEmpty());
}

TEST(QmlModuleResources, LocaleNameWithTerritoryFindsTheEnglishCatalogue) {
    QTranslator translator;
    EXPECT_TRUE(translator.load(":/i18n/zorvanta_desktop_en_US.qm"));
    EXPECT_FALSE(translator.isEmpty());
    QTranslator german;
    EXPECT_FALSE(german.load(":/i18n/zorvanta_desktop_de_DE.qm"));
}

TEST(QmlModuleCompiledUnits, LookupCleansQrcPathsAndRefusesOtherSchemes) {
    using zorvan::desktop::lookup_cached_qml_unit;
    const QQmlPrivate::CachedQmlUnit* main = lookup_cached_qml_unit(QUrl("qrc:/qml/Main.qml"));
    ASSERT_NE(main, nullptr);
    EXPECT_NE(main->qmlData, nullptr);
    struct Case {
        const char* url;
        bool found;
    };
    const Case cases[] = {
        {"qrc:/qml/./Main.qml", true},
        {"qrc:/qml//Main.qml", true},
        {"qrc:/qml/assets/../Main.qml", true},
        {"qrc:qml/Main.qml", true},
        {"qrc:/qml/Main%2Eqml", true},
        {"file:///qml/Main.qml", false},
        {"qrc:/qml/Missing.qml", false},
        {"qrc:/Main.qml", false},
        {"qrc:", false},
        {"QRC:/qml/Main.qml", true},  // QUrl lower-cases the scheme
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(lookup_cached_qml_unit(QUrl(c.url)), c.found ? main : nullptr);
    }
}

TEST(QmlModuleCompiledUnits, RegistriesHoldEveryModuleFileInDefinitionOrder) {
    QStringList expected;
    for (const QString& type : kTypes) {
        expected << "/qml/" + type + ".qml";
    }
    EXPECT_EQ(zorvan::desktop::desktop_qml_cache_units().paths(), expected);
    for (const QString& path : expected) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_NE(zorvan::desktop::lookup_cached_qml_unit(QUrl("qrc:" + path)), nullptr);
    }
    EXPECT_EQ(zorvan::desktop::account_qml_cache_units().paths(),
              QStringList({"/qt/qml/Zorvanta/Account/AccountGlobalSettings.qml",
                           "/qt/qml/Zorvanta/Account/AccountQrCode.qml", "/qt/qml/Zorvanta/Account/AccountQr.js"}));
    EXPECT_NE(zorvan::desktop::lookup_cached_account_qml_unit(QUrl("qrc:/qt/qml/Zorvanta/Account/AccountQr.js")),
              nullptr);
    EXPECT_EQ(zorvan::desktop::lookup_cached_account_qml_unit(QUrl("qrc:/qml/Main.qml")), nullptr);
}

TEST(QmlModuleRegistration, AccountPluginIsLinkedInAndFoundByItsClassName) {
    int found = 0;
    for (const QStaticPlugin& plugin : QPluginLoader::staticPlugins()) {
        const QJsonObject meta = plugin.metaData();
        if (meta.value("className").toString() == "Zorvanta_AccountPlugin") {
            ++found;
            EXPECT_EQ(meta.value("IID").toString(), QString(QQmlEngineExtensionInterface_iid));
        }
    }
    EXPECT_EQ(found, 1);
}

// The entry loads from the resources alone, in an engine with no import path added.
TEST(QmlModuleRegistration, EntryLoadsFromTheResourcesAsAWindow) {
    QQmlEngine engine;
    int warnings = 0;
    QObject::connect(&engine, &QQmlEngine::warnings, [&warnings](const QList<QQmlError>& list) {
        warnings += int(list.size());
    });
    QQmlComponent component(&engine, QUrl("qrc:/qml/Main.qml"));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    EXPECT_TRUE(root->isWindowType());
    EXPECT_EQ(warnings, 0);
}

// Without the start-up's scheme source (and before Qt 6.5) "system" means light, quietly.
TEST(QmlModuleRegistration, ThemeWithoutASchemeSourceIsLight) {
    QQmlEngine engine;
    int warnings = 0;
    QObject::connect(&engine, &QQmlEngine::warnings, [&warnings](const QList<QQmlError>& list) {
        warnings += int(list.size());
    });
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nQtObject { readonly property bool dark: DesktopTheme.dark\n"
                      "readonly property color window: DesktopTheme.window }",
                      QUrl("qrc:/qml/SchemeProbe.qml"));
    std::unique_ptr<QObject> probe(component.create());
    ASSERT_TRUE(probe) << component.errorString().toStdString();
    EXPECT_FALSE(probe->property("dark").toBool());
    EXPECT_EQ(probe->property("window").value<QColor>().name(), "#f2f2f7");
    EXPECT_EQ(warnings, 0);
}

// Every themed variant is its base drawing in the one colour of its role, as the theme gives it.
TEST(QmlModuleThemedIcons, VariantsKeepTheDrawingAndTakeTheRoleColour) {
    QQmlEngine engine;
    engine.addImportPath("qrc:/");
    QQmlComponent component(&engine);
    component.setData("import QtQml\nimport Zorvanta.Desktop\nQtObject { readonly property var theme: DesktopTheme }",
                      QUrl("qrc:/icon_colour_probe.qml"));
    std::unique_ptr<QObject> probe(component.create());
    ASSERT_TRUE(probe) << component.errorString().toStdString();
    auto* theme = probe->property("theme").value<QObject*>();
    ASSERT_NE(theme, nullptr);

    const QRegularExpression colour("#[0-9a-fA-F]{6}\\b");
    const QRegularExpression view_box("viewBox=\"([^\"]*)\"");
    const QRegularExpression stroke_width("stroke-width=\"([^\"]*)\"");
    for (const char* mode : {"dark", "light"}) {
        theme->setProperty("themeChoice", QString::fromLatin1(mode));
        for (const auto& [name, role] : kIcons) {
            SCOPED_TRACE(QString("%1 %2").arg(mode, name).toStdString());
            const QString base = QString::fromUtf8(resource(":/qml/assets/" + name));
            const QString variant = QString::fromUtf8(resource(QString(":/qml/assets/themed/%1-%2").arg(mode, name)));
            EXPECT_EQ(view_box.match(variant).captured(1), view_box.match(base).captured(1));
            EXPECT_EQ(stroke_width.match(variant).captured(1), stroke_width.match(base).captured(1));
            QSet<QString> colours;
            for (auto it = colour.globalMatch(variant); it.hasNext();) {
                colours.insert(it.next().captured(0).toLower());
            }
            const QString expected = theme->property(role.toLatin1()).value<QColor>().name();
            EXPECT_EQ(colours, QSet<QString>({expected}));
            // Apart from the colour the file is its base.
            QString recoloured = base;
            recoloured.replace(colour, expected);
            EXPECT_EQ(variant, recoloured);
        }
    }
}

}  // namespace
