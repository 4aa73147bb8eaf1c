import QtQuick
import QtQuick.Controls

// The push button of every screen: "primary", "secondary" (also any other value) or "ghost".
Button {
    id: control

    property string variant: "secondary"
    // Read only to recognise a destructive primary button; never painted.
    property color accentColor: DesktopTheme.accent
    property bool compact: false

    hoverEnabled: true
    implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
    implicitHeight: compact ? 32 : 42
    leftPadding: compact ? 10 : 16
    rightPadding: compact ? 10 : 16
    topPadding: 0
    bottomPadding: 0

    contentItem: Label {
        text: control.text
        font.bold: true
        font.pixelSize: control.compact ? 12 : 13
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        color: !control.enabled ? DesktopTheme.disabledInk
             : control.variant === "primary" ? DesktopTheme.actionText
             : control.variant === "ghost" ? DesktopTheme.muted
             : DesktopTheme.ink
    }

    background: Rectangle {
        radius: control.compact ? 6 : 8
        color: {
            if (!control.enabled)
                return DesktopTheme.disabled
            if (control.variant === "primary") {
                // Compared by value with the danger colour of the theme in force.
                if (Qt.colorEqual(control.accentColor, DesktopTheme.danger))
                    return DesktopTheme.dangerAction
                return control.down || control.hovered ? DesktopTheme.actionHover : DesktopTheme.action
            }
            if (control.down)
                return DesktopTheme.pressed
            if (control.hovered)
                return DesktopTheme.hover
            return control.variant === "ghost" ? "transparent" : DesktopTheme.raised
        }
        border.width: control.activeFocus ? 2 : (control.variant === "primary" ? 0 : 1)
        border.color: control.activeFocus ? DesktopTheme.focus
                    : control.enabled ? DesktopTheme.control : DesktopTheme.line
    }
}
