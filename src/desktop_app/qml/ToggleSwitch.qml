import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// An on/off switch with a title and an optional supporting line. It does not mirror in
// right-to-left layouts, and the checked track is the action colour whatever the accent.
CheckBox {
    id: control

    property string supportingText: ""
    // Accepted from screens that pass their accent; the switch's drawing does not use it.
    property color accentColor: DesktopTheme.accent

    tristate: false
    spacing: 10
    Layout.minimumWidth: 0
    LayoutMirroring.enabled: false
    LayoutMirroring.childrenInherit: true
    implicitWidth: indicator.implicitWidth + spacing
                   + Math.max(titleLabel.implicitWidth, supportingLabel.implicitWidth)
    implicitHeight: Math.max(indicator.implicitHeight, contentItem.implicitHeight) + topPadding + bottomPadding

    indicator: Rectangle {
        id: track
        objectName: "toggleTrack"

        implicitWidth: 40
        implicitHeight: 22
        x: control.leftPadding
        y: Math.round((control.height - height) / 2)
        radius: 11
        color: control.checked ? DesktopTheme.action : DesktopTheme.control
        border.width: 1
        border.color: control.activeFocus ? DesktopTheme.focus : color
        opacity: control.enabled ? 1.0 : 0.55

        Rectangle {
            objectName: "toggleFocusRing"
            anchors.fill: parent
            anchors.margins: -3
            radius: track.radius + 3
            color: "transparent"
            border.width: control.activeFocus ? 2 : 0
            border.color: DesktopTheme.focus
        }

        Rectangle {
            objectName: "toggleKnob"
            width: 18
            height: 18
            radius: 9
            y: 2
            x: control.checked ? 20 : 2
            color: DesktopTheme.actionText

            Behavior on x {
                NumberAnimation { duration: 90 }
            }
        }
    }

    contentItem: Item {
        id: contentRoot

        implicitWidth: track.width + control.spacing
                       + Math.max(titleLabel.implicitWidth, supportingLabel.implicitWidth)
        implicitHeight: labelColumn.implicitHeight

        Column {
            id: labelColumn

            x: track.width + control.spacing
            width: Math.max(0, contentRoot.width - x)
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            Label {
                id: titleLabel
                objectName: "toggleTitle"
                width: labelColumn.width
                text: control.text
                color: control.enabled ? DesktopTheme.ink : DesktopTheme.disabledInk
                elide: Text.ElideRight
                font.pixelSize: 13
                verticalAlignment: Text.AlignVCenter
            }

            Label {
                id: supportingLabel
                objectName: "toggleSupporting"
                width: labelColumn.width
                visible: control.supportingText.length > 0
                text: control.supportingText
                color: DesktopTheme.muted
                wrapMode: Text.WordWrap
                font.pixelSize: 11
                lineHeight: 1.15
            }
        }
    }
}
