import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A generic overview page: a hero card naming the workspace's state and four summary tiles that
// flow into four, two or one columns as the view narrows.
ColumnLayout {
    id: root

    property string mark: ""
    property string eyebrow: ""
    property string title: ""
    property string body: ""
    property string stateLabel: ""
    property string stateDetail: ""
    property string primaryText: ""
    property bool primaryEnabled: true
    property string secondaryText: ""
    property bool secondaryVisible: false
    property bool secondaryEnabled: true
    property color accentColor: DesktopTheme.accent
    property string tile1Mark: ""
    property string tile1Title: ""
    property string tile1Value: ""
    property string tile1Detail: ""
    property color tile1Accent: DesktopTheme.accent
    property bool tile1Muted: false
    property string tile2Mark: ""
    property string tile2Title: ""
    property string tile2Value: ""
    property string tile2Detail: ""
    property color tile2Accent: DesktopTheme.info
    property bool tile2Muted: false
    property string tile3Mark: ""
    property string tile3Title: ""
    property string tile3Value: ""
    property string tile3Detail: ""
    property color tile3Accent: DesktopTheme.warning
    property bool tile3Muted: false
    property string tile4Mark: ""
    property string tile4Title: ""
    property string tile4Value: ""
    property string tile4Detail: ""
    property color tile4Accent: DesktopTheme.accent
    property bool tile4Muted: false
    readonly property int tileColumns: width >= 1100 ? 4 : (width >= 620 ? 2 : 1)

    signal primaryClicked()
    signal secondaryClicked()

    spacing: 18

    Rectangle {
        objectName: "workspaceHero"
        Layout.fillWidth: true
        Layout.minimumHeight: 286
        implicitHeight: root.width < 700 ? 348 : 304
        radius: 8
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.line
        clip: true

        Rectangle {
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            width: 4
            color: root.accentColor
        }

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 28
            spacing: 18

            RowLayout {
                Layout.fillWidth: true
                spacing: 12

                Rectangle {
                    Layout.preferredWidth: 44
                    Layout.preferredHeight: 44
                    radius: 8
                    color: DesktopTheme.raised
                    border.width: 1
                    border.color: DesktopTheme.line

                    Label {
                        anchors.centerIn: parent
                        text: root.mark
                        color: root.accentColor
                        font.pixelSize: 13
                        font.bold: true
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 3

                    Label {
                        Layout.fillWidth: true
                        text: root.eyebrow
                        color: root.accentColor
                        elide: Text.ElideRight
                        font.pixelSize: 12
                        font.bold: true
                    }

                    Label {
                        Layout.fillWidth: true
                        text: root.stateLabel
                        color: DesktopTheme.muted
                        elide: Text.ElideRight
                        font.pixelSize: 13
                    }
                }
            }

            Label {
                Layout.fillWidth: true
                text: root.title
                color: DesktopTheme.ink
                wrapMode: Text.WordWrap
                maximumLineCount: 2
                elide: Text.ElideRight
                font.pixelSize: 34
                font.bold: true
                lineHeight: 0.96
            }

            Label {
                Layout.fillWidth: true
                text: root.body
                color: DesktopTheme.muted
                wrapMode: Text.WordWrap
                maximumLineCount: 3
                elide: Text.ElideRight
                font.pixelSize: 14
                lineHeight: 1.2
            }

            RowLayout {
                objectName: "workspaceActions"
                Layout.fillWidth: true
                spacing: 10
                visible: root.primaryText.length > 0 || root.secondaryVisible

                CommandButton {
                    objectName: "workspacePrimaryButton"
                    variant: "primary"
                    text: root.primaryText
                    accentColor: root.accentColor
                    enabled: root.primaryEnabled
                    visible: root.primaryText.length > 0
                    onClicked: root.primaryClicked()
                }

                CommandButton {
                    objectName: "workspaceSecondaryButton"
                    variant: "secondary"
                    text: root.secondaryText
                    enabled: root.secondaryEnabled
                    visible: root.secondaryVisible
                    onClicked: root.secondaryClicked()
                }

                Item {
                    Layout.fillWidth: true
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 64
                radius: 8
                color: DesktopTheme.inset
                border.width: 1
                border.color: DesktopTheme.line

                RowLayout {
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 12

                    Rectangle {
                        Layout.preferredWidth: 8
                        Layout.preferredHeight: 34
                        radius: 4
                        color: root.accentColor
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2

                        Label {
                            Layout.fillWidth: true
                            text: qsTr("Status")
                            color: DesktopTheme.muted
                            elide: Text.ElideRight
                            font.pixelSize: 11
                            font.bold: true
                        }

                        Label {
                            Layout.fillWidth: true
                            text: root.stateDetail
                            color: DesktopTheme.ink
                            elide: Text.ElideRight
                            font.pixelSize: 13
                        }
                    }
                }
            }
        }
    }

    GridLayout {
        objectName: "workspaceTiles"
        Layout.fillWidth: true
        columns: root.tileColumns
        columnSpacing: 14
        rowSpacing: 14

            StatusTile {
                objectName: "workspaceTile1"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                mark: root.tile1Mark
                title: root.tile1Title
                value: root.tile1Value
                detail: root.tile1Detail
                accentColor: root.tile1Accent
                muted: root.tile1Muted
            }

            StatusTile {
                objectName: "workspaceTile2"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                mark: root.tile2Mark
                title: root.tile2Title
                value: root.tile2Value
                detail: root.tile2Detail
                accentColor: root.tile2Accent
                muted: root.tile2Muted
            }

            StatusTile {
                objectName: "workspaceTile3"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                mark: root.tile3Mark
                title: root.tile3Title
                value: root.tile3Value
                detail: root.tile3Detail
                accentColor: root.tile3Accent
                muted: root.tile3Muted
            }

            StatusTile {
                objectName: "workspaceTile4"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                mark: root.tile4Mark
                title: root.tile4Title
                value: root.tile4Value
                detail: root.tile4Detail
                accentColor: root.tile4Accent
                muted: root.tile4Muted
            }
    }
}
