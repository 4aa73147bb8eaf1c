import QtQuick
import QtQuick.Layouts

// Stand-in until the transfer queue screen lands: the surface the window relies on.
ColumnLayout {
    id: root

    property color accentColor: DesktopTheme.info
    property color relayAccent: DesktopTheme.accent
    property color teamsAccent: DesktopTheme.warning
    property color vaultAccent: DesktopTheme.accent

    signal cancelQueueItemRequested(string queueId, string fileName)
    signal inspectSyncConditionsRequested()
    signal transferFocusRequested(var transferItem)

    function openCloudTransfer(transferId, workspaceId) {
    }
}
