import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A summary card: accent stripe, mark, caption, one large value and a short detail.
Rectangle {
    id: root

    property string mark: ""
    property string title: ""
    property string value: ""
    property string detail: ""
    property color accentColor: DesktopTheme.accent
    property bool muted: false

    implicitHeight: 134
    radius: 8
    color: DesktopTheme.raised
    border.width: 1
    border.color: DesktopTheme.line
    clip: true

    Rectangle {
        objectName: "statusTileStripe"
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: 3
        color: root.accentColor
        opacity: root.muted ? 0.45 : 0.9
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            Rectangle {
                Layout.preferredWidth: 30
                Layout.preferredHeight: 30
                radius: 8
                color: DesktopTheme.raised
                border.width: 1
                border.color: DesktopTheme.line

                Label {
                    objectName: "statusTileMark"
                    anchors.centerIn: parent
                    text: root.mark
                    color: root.accentColor
                    font.pixelSize: 11
                    font.bold: true
                }
            }

            Label {
                objectName: "statusTileTitle"
                Layout.fillWidth: true
                text: root.title
                color: DesktopTheme.muted
                elide: Text.ElideRight
                font.pixelSize: 13
                font.bold: true
            }
        }

        Label {
            objectName: "statusTileValue"
            Layout.fillWidth: true
            text: root.value
            color: root.muted ? DesktopTheme.muted : DesktopTheme.ink
            elide: Text.ElideRight
            font.pixelSize: 22
            font.bold: true
        }

        Label {
            objectName: "statusTileDetail"
            Layout.fillWidth: true
            text: root.detail
            color: DesktopTheme.muted
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font.pixelSize: 12
            lineHeight: 1.15
        }
    }
}
