import QtQuick
import QtQuick.Controls

// A pop-up menu of CompactMenuItem entries.
Menu {
    id: menu

    implicitWidth: 200
    padding: 4
    font.pixelSize: 13

    palette.window: DesktopTheme.raised
    palette.text: DesktopTheme.ink
    palette.windowText: DesktopTheme.ink
    palette.buttonText: DesktopTheme.ink
    palette.highlightedText: DesktopTheme.ink
    palette.highlight: DesktopTheme.hover
    palette.disabled.text: DesktopTheme.disabledInk

    background: Rectangle {
        implicitWidth: 200
        color: DesktopTheme.raised
        radius: 6
        border.width: 1
        border.color: DesktopTheme.line
    }
}
