import QtQuick
import QtQuick.Layouts

// Stand-in until the relay screen lands: the surface the window relies on.
ColumnLayout {
    id: root

    property color accentColor: DesktopTheme.accent
    property color transferAccent: DesktopTheme.info

    signal signInRequested()
    signal transferFocusRequested(var transferItem)
    signal itemFocusRequested(var item)
    signal cancelTransferRequested(string transferId, string fileName)
}
