import QtQuick
import QtQuick.Controls

// A 32 px single-line field.
TextField {
    id: control

    // Declared for screens that pass their accent; the field itself does not use it.
    property color accentColor: DesktopTheme.accent

    hoverEnabled: true
    implicitHeight: 32
    leftPadding: 10
    rightPadding: 10
    selectByMouse: true
    font.pixelSize: 13
    color: enabled ? DesktopTheme.ink : DesktopTheme.disabledInk
    placeholderTextColor: DesktopTheme.muted
    selectionColor: DesktopTheme.action
    selectedTextColor: DesktopTheme.actionText

    background: Rectangle {
        radius: 6
        color: control.enabled ? DesktopTheme.inset : DesktopTheme.raised
        border.width: control.activeFocus ? 2 : 1
        border.color: control.activeFocus ? DesktopTheme.focus : DesktopTheme.control
    }
}
