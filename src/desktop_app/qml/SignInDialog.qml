import QtQuick
import QtQuick.Controls

// Stand-in until the sign-in dialog lands: the surface the window relies on.
Dialog {
    id: dialog

    property color accentColor: DesktopTheme.accent
}
