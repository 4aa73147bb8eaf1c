import QtQuick
import QtQuick.Layouts

// Stand-in until the Vault screens land: the surface the window relies on.
ColumnLayout {
    id: root

    property color accentColor: DesktopTheme.accent
    property int availableContentHeight: 0
    property string activePanel: "browser"

    signal signInRequested()
    signal cancelSyncRequested()
    signal inspectSyncSafetyRequested()
    signal inspectSyncConditionsRequested()

    function openVaultSyncFolderDialog() {
    }
}
