import QtQuick
import QtTest
import QtQuick.Controls
import Zorvanta.Desktop
import Zorvanta.Account

TestCase {
    id: testCase
    name: "Module"

    Item {
        id: host
        width: 400
        height: 300
    }

    TextField {
        id: field
        height: 42
    }

    function init() {
        failOnWarning(/.?/)
        DesktopTheme.themeChoice = "system"
    }

    function test_types_data() {
        const types = ["AppDrawer", "CommandButton", "CompactComboBox", "CompactMenu", "CompactMenuItem",
                       "CompactTextField", "CloudTransfersWorkspace", "ConfirmActionDialog", "DrawerAction",
                       "DesktopAccountSettings", "Main", "PasswordVisibilityButton", "RelayWorkspace",
                       "SettingsSlider", "SettingsDialog", "SignInDialog", "StatusTile", "TeamsWorkspace",
                       "ToggleSwitch", "TransfersWorkspace", "TransferPerformanceSettings",
                       "TransferDetailsFileList", "TransferEditDialog", "TransferDestinationDialog",
                       "VaultLockStatus", "VaultWorkspace", "WorkspaceView",
                       "DesktopSaveFileDialog", "DesktopWheelEventPassthrough"]
        const required = {
            "PasswordVisibilityButton": "targetField: field",
            "SettingsDialog": "controller: null",
            "VaultLockStatus": "unlocked: false",
        }
        return types.map(type => ({ tag: type, type: type, body: required[type] || "" }))
    }

    function test_types(data) {
        const object = Qt.createQmlObject("import Zorvanta.Desktop\n" + data.type + " { " + data.body + " }",
                                          host, "qrc:/module_types_probe.qml")
        verify(object !== null)
        object.destroy()
    }

    // The 27 creatable module files and the two native elements; the 28th file, DesktopTheme, is
    // the singleton of test_one_theme_instance.
    function test_type_count() {
        compare(test_types_data().length, 27 + 2)
    }

    function test_account_types_data() {
        return [{ tag: "AccountGlobalSettings" }, { tag: "AccountQrCode" }]
    }

    function test_account_types(data) {
        const object = Qt.createQmlObject("import Zorvanta.Account\n" + data.tag + " {}", host,
                                          "qrc:/account_types_probe.qml")
        verify(object !== null)
        object.destroy()
    }

    // The entry's folder and the module import name one theme.
    function test_one_theme_instance() {
        const sibling = Qt.createQmlObject("import QtQml\nQtObject { readonly property var theme: DesktopTheme }",
                                           host, "qrc:/qml/ThemeIdentityProbe.qml")
        verify(sibling.theme === DesktopTheme)
        DesktopTheme.themeChoice = "dark"
        compare(sibling.theme.themeChoice, "dark")
        sibling.destroy()
    }

    function test_versions_data() {
        return [
            { tag: "254.0", version: "254.0", ok: true },
            { tag: "254.254", version: "254.254", ok: true },
            { tag: "254.255", version: "254.255", ok: false },
            { tag: "253.0", version: "253.0", ok: false },
            { tag: "255.0", version: "255.0", ok: false },
        ]
    }

    function test_versions(data) {
        let object = null
        try {
            object = Qt.createQmlObject("import Zorvanta.Desktop " + data.version
                                        + "\nDesktopWheelEventPassthrough {}", host, "qrc:/version_probe.qml")
        } catch (error) {
            object = null
        }
        compare(object !== null, data.ok)
        if (object)
            object.destroy()
    }

    function test_native_elements_come_from_the_module() {
        const wheel = Qt.createQmlObject("import Zorvanta.Desktop\nDesktopWheelEventPassthrough { target: null }",
                                         host, "qrc:/wheel_probe.qml")
        compare(wheel.target, null)
        wheel.destroy()
        const save = Qt.createQmlObject("import Zorvanta.Desktop\nDesktopSaveFileDialog { title: \"t\" }",
                                        host, "qrc:/save_probe.qml")
        compare(save.visible, false)
        compare(save.title, "t")
        save.destroy()
    }
}
