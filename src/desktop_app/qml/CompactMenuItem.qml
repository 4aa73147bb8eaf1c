import QtQuick
import QtQuick.Controls

// One entry of a CompactMenu; `destructive` paints an enabled entry in the danger colour.
MenuItem {
    id: control

    property bool destructive: false

    // The pointer highlights an entry even where the platform turns hover effects off.
    hoverEnabled: true
    implicitHeight: 32
    leftPadding: 10
    rightPadding: 10

    contentItem: Text {
        text: control.text
        font.pixelSize: 13
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        color: !control.enabled ? DesktopTheme.disabledInk
             : control.destructive ? DesktopTheme.danger
             : DesktopTheme.ink
    }

    background: Rectangle {
        radius: 4
        color: control.highlighted ? DesktopTheme.hover : "transparent"
    }
}
