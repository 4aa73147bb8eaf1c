import QtQuick
import QtQuick.Layouts

// Stand-in until the teams screen lands: the surface the window relies on.
ColumnLayout {
    id: root

    property color accentColor: DesktopTheme.warning
    property color relayAccent: DesktopTheme.accent
    property color transferAccent: DesktopTheme.info
    property color vaultAccent: DesktopTheme.accent

    signal signInRequested()
}
