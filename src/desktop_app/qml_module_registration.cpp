// The account module's plugin below is linked into the program, not loaded from a library.
#define QT_STATICPLUGIN

#include "desktop_app/qml_module_registration.h"

#include <QDir>
#include <QQmlEngineExtensionPlugin>
#include <QUrl>
#include <QtPlugin>
#include <QtQml/qqml.h>
#include <QtQml/qqmlmoduleregistration.h>

#include "desktop_app/desktop_save_file_dialog.h"
#include "desktop_app/desktop_wheel_event_passthrough.h"

// The build links this file into every program that links the desktop app library by naming this
// symbol as undefined: nothing calls into it, yet its static registrations must run before main.
extern "C" {
extern const int zv_desktop_qml_module_anchor;
const int zv_desktop_qml_module_anchor = 1;
}

// Resource bundles written by rcc; naming them here links them, and their registration, in.
int qInitResources_zorvanta_desktop();
int qInitResources_zorvanta_account();
extern int (*const zv_desktop_qml_resource_bundles[2])();
int (*const zv_desktop_qml_resource_bundles[2])() = {&qInitResources_zorvanta_desktop,
                                                     &qInitResources_zorvanta_account};

// Compiled units written by qmlcachegen, one namespace per resource path.
#define ZV_QML_CACHED_UNIT(name)                                                                   \
    namespace QmlCacheGeneratedCode::name {                                                        \
    extern const unsigned char qmlData[];                                                          \
    extern const QQmlPrivate::AOTCompiledFunction aotBuiltFunctions[];                             \
    const QQmlPrivate::CachedQmlUnit unit = {                                                      \
        reinterpret_cast<const QV4::CompiledData::Unit*>(&qmlData), &aotBuiltFunctions[0], nullptr}; \
    }

ZV_QML_CACHED_UNIT(_qml_AppDrawer_qml)
ZV_QML_CACHED_UNIT(_qml_CommandButton_qml)
ZV_QML_CACHED_UNIT(_qml_CompactComboBox_qml)
ZV_QML_CACHED_UNIT(_qml_CompactMenu_qml)
ZV_QML_CACHED_UNIT(_qml_CompactMenuItem_qml)
ZV_QML_CACHED_UNIT(_qml_CompactTextField_qml)
ZV_QML_CACHED_UNIT(_qml_CloudTransfersWorkspace_qml)
ZV_QML_CACHED_UNIT(_qml_ConfirmActionDialog_qml)
ZV_QML_CACHED_UNIT(_qml_DrawerAction_qml)
ZV_QML_CACHED_UNIT(_qml_DesktopTheme_qml)
ZV_QML_CACHED_UNIT(_qml_DesktopAccountSettings_qml)
ZV_QML_CACHED_UNIT(_qml_Main_qml)
ZV_QML_CACHED_UNIT(_qml_PasswordVisibilityButton_qml)
ZV_QML_CACHED_UNIT(_qml_RelayWorkspace_qml)
ZV_QML_CACHED_UNIT(_qml_SettingsSlider_qml)
ZV_QML_CACHED_UNIT(_qml_SettingsDialog_qml)
ZV_QML_CACHED_UNIT(_qml_SignInDialog_qml)
ZV_QML_CACHED_UNIT(_qml_StatusTile_qml)
ZV_QML_CACHED_UNIT(_qml_TeamsWorkspace_qml)
ZV_QML_CACHED_UNIT(_qml_ToggleSwitch_qml)
ZV_QML_CACHED_UNIT(_qml_TransfersWorkspace_qml)
ZV_QML_CACHED_UNIT(_qml_TransferPerformanceSettings_qml)
ZV_QML_CACHED_UNIT(_qml_TransferDetailsFileList_qml)
ZV_QML_CACHED_UNIT(_qml_TransferEditDialog_qml)
ZV_QML_CACHED_UNIT(_qml_TransferDestinationDialog_qml)
ZV_QML_CACHED_UNIT(_qml_VaultLockStatus_qml)
ZV_QML_CACHED_UNIT(_qml_VaultWorkspace_qml)
ZV_QML_CACHED_UNIT(_qml_WorkspaceView_qml)
ZV_QML_CACHED_UNIT(_qt_qml_Zorvanta_Account_AccountGlobalSettings_qml)
ZV_QML_CACHED_UNIT(_qt_qml_Zorvanta_Account_AccountQrCode_qml)
ZV_QML_CACHED_UNIT(_qt_qml_Zorvanta_Account_AccountQr_js)

void qml_register_types_Zorvanta_Desktop() {
    // The module version first, so that it is importable before any of its types exist.
    qmlRegisterModule("Zorvanta.Desktop", 254, 0);
    qmlRegisterTypesAndRevisions<DesktopSaveFileDialog>("Zorvanta.Desktop", 254);
    qmlRegisterTypesAndRevisions<DesktopWheelEventPassthrough>("Zorvanta.Desktop", 254);
    qmlRegisterModule("Zorvanta.Desktop", 254, 254);
}

void qml_register_types_Zorvanta_Account() {
    qmlRegisterModule("Zorvanta.Account", 1, 0);
}

namespace zorvan::desktop {

QmlCacheUnitRegistry::QmlCacheUnitRegistry(const Entry* entries, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const QString path = QString::fromLatin1(entries[i].resource_path);
        units_.insert(path, entries[i].unit);
        order_.append(path);
    }
}

const QQmlPrivate::CachedQmlUnit* QmlCacheUnitRegistry::unit(const QString& resource_path) const {
    return units_.value(resource_path, nullptr);
}

QStringList QmlCacheUnitRegistry::paths() const {
    return order_;
}

#define ZV_QML_ENTRY(path, name) {path, &QmlCacheGeneratedCode::name::unit}

const QmlCacheUnitRegistry& desktop_qml_cache_units() {
    static const QmlCacheUnitRegistry::Entry entries[] = {
        ZV_QML_ENTRY("/qml/AppDrawer.qml", _qml_AppDrawer_qml),
        ZV_QML_ENTRY("/qml/CommandButton.qml", _qml_CommandButton_qml),
        ZV_QML_ENTRY("/qml/CompactComboBox.qml", _qml_CompactComboBox_qml),
        ZV_QML_ENTRY("/qml/CompactMenu.qml", _qml_CompactMenu_qml),
        ZV_QML_ENTRY("/qml/CompactMenuItem.qml", _qml_CompactMenuItem_qml),
        ZV_QML_ENTRY("/qml/CompactTextField.qml", _qml_CompactTextField_qml),
        ZV_QML_ENTRY("/qml/CloudTransfersWorkspace.qml", _qml_CloudTransfersWorkspace_qml),
        ZV_QML_ENTRY("/qml/ConfirmActionDialog.qml", _qml_ConfirmActionDialog_qml),
        ZV_QML_ENTRY("/qml/DrawerAction.qml", _qml_DrawerAction_qml),
        ZV_QML_ENTRY("/qml/DesktopTheme.qml", _qml_DesktopTheme_qml),
        ZV_QML_ENTRY("/qml/DesktopAccountSettings.qml", _qml_DesktopAccountSettings_qml),
        ZV_QML_ENTRY("/qml/Main.qml", _qml_Main_qml),
        ZV_QML_ENTRY("/qml/PasswordVisibilityButton.qml", _qml_PasswordVisibilityButton_qml),
        ZV_QML_ENTRY("/qml/RelayWorkspace.qml", _qml_RelayWorkspace_qml),
        ZV_QML_ENTRY("/qml/SettingsSlider.qml", _qml_SettingsSlider_qml),
        ZV_QML_ENTRY("/qml/SettingsDialog.qml", _qml_SettingsDialog_qml),
        ZV_QML_ENTRY("/qml/SignInDialog.qml", _qml_SignInDialog_qml),
        ZV_QML_ENTRY("/qml/StatusTile.qml", _qml_StatusTile_qml),
        ZV_QML_ENTRY("/qml/TeamsWorkspace.qml", _qml_TeamsWorkspace_qml),
        ZV_QML_ENTRY("/qml/ToggleSwitch.qml", _qml_ToggleSwitch_qml),
        ZV_QML_ENTRY("/qml/TransfersWorkspace.qml", _qml_TransfersWorkspace_qml),
        ZV_QML_ENTRY("/qml/TransferPerformanceSettings.qml", _qml_TransferPerformanceSettings_qml),
        ZV_QML_ENTRY("/qml/TransferDetailsFileList.qml", _qml_TransferDetailsFileList_qml),
        ZV_QML_ENTRY("/qml/TransferEditDialog.qml", _qml_TransferEditDialog_qml),
        ZV_QML_ENTRY("/qml/TransferDestinationDialog.qml", _qml_TransferDestinationDialog_qml),
        ZV_QML_ENTRY("/qml/VaultLockStatus.qml", _qml_VaultLockStatus_qml),
        ZV_QML_ENTRY("/qml/VaultWorkspace.qml", _qml_VaultWorkspace_qml),
        ZV_QML_ENTRY("/qml/WorkspaceView.qml", _qml_WorkspaceView_qml),
    };
    static const QmlCacheUnitRegistry registry(entries);
    return registry;
}

const QmlCacheUnitRegistry& account_qml_cache_units() {
    static const QmlCacheUnitRegistry::Entry entries[] = {
        ZV_QML_ENTRY("/qt/qml/Zorvanta/Account/AccountGlobalSettings.qml",
                     _qt_qml_Zorvanta_Account_AccountGlobalSettings_qml),
        ZV_QML_ENTRY("/qt/qml/Zorvanta/Account/AccountQrCode.qml", _qt_qml_Zorvanta_Account_AccountQrCode_qml),
        ZV_QML_ENTRY("/qt/qml/Zorvanta/Account/AccountQr.js", _qt_qml_Zorvanta_Account_AccountQr_js),
    };
    static const QmlCacheUnitRegistry registry(entries);
    return registry;
}

namespace {

const QQmlPrivate::CachedQmlUnit* lookup_in(const QmlCacheUnitRegistry& registry, const QUrl& url) {
    if (url.scheme() != QLatin1String("qrc")) {
        return nullptr;
    }
    QString path = QDir::cleanPath(url.path(QUrl::FullyDecoded));
    if (path.isEmpty()) {
        return nullptr;
    }
    if (!path.startsWith(QLatin1Char('/'))) {
        path.prepend(QLatin1Char('/'));
    }
    return registry.unit(path);
}

}  // namespace

const QQmlPrivate::CachedQmlUnit* lookup_cached_qml_unit(const QUrl& url) {
    return lookup_in(desktop_qml_cache_units(), url);
}

const QQmlPrivate::CachedQmlUnit* lookup_cached_account_qml_unit(const QUrl& url) {
    return lookup_in(account_qml_cache_units(), url);
}

}  // namespace zorvan::desktop

// The statically linked extension plugin of the account module, found by its class name.
class Zorvanta_AccountPlugin : public QQmlEngineExtensionPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlEngineExtensionInterface_iid)
};

namespace {

const QQmlModuleRegistration desktop_module_registration("Zorvanta.Desktop", qml_register_types_Zorvanta_Desktop);
const QQmlModuleRegistration account_module_registration("Zorvanta.Account", qml_register_types_Zorvanta_Account);

struct CacheHookRegistration {
    CacheHookRegistration() {
        QQmlPrivate::RegisterQmlUnitCacheHook desktop{0, &zorvan::desktop::lookup_cached_qml_unit};
        QQmlPrivate::qmlregister(QQmlPrivate::QmlUnitCacheHookRegistration, &desktop);
        QQmlPrivate::RegisterQmlUnitCacheHook account{0, &zorvan::desktop::lookup_cached_account_qml_unit};
        QQmlPrivate::qmlregister(QQmlPrivate::QmlUnitCacheHookRegistration, &account);
    }
};
const CacheHookRegistration cache_hook_registration;

}  // namespace

Q_IMPORT_PLUGIN(Zorvanta_AccountPlugin)

#include "qml_module_registration.moc"
