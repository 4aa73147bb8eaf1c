import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The modal question of every screen: a press closes the dialog, then tells the owner which
// button it was. Only the buttons close it.
Dialog {
    id: dialog

    property string titleText: qsTr("Confirm action")
    property string messageText: ""
    property string confirmText: qsTr("Confirm")
    property string cancelText: qsTr("Cancel")
    property string secondaryText: ""
    property bool secondaryVisible: secondaryText.length > 0
    property color accentColor: DesktopTheme.accent
    property bool destructive: false
    property bool confirmEnabled: true

    signal confirmed()
    signal cancelled()
    signal secondarySelected()

    margins: 8
    padding: 0
    modal: true
    closePolicy: Popup.NoAutoClose
    // Without a parent the cap assumes a 560 px window.
    height: Math.min(implicitHeight, Math.max(1, (parent ? parent.height : 560) - 16))

    background: Rectangle {
        radius: 8
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.line
    }

    contentItem: ScrollView {
        id: dialogScroll
        objectName: "dialogScroll"

        clip: true
        contentWidth: availableWidth
        implicitHeight: dialogBody.implicitHeight
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        ColumnLayout {
            id: dialogBody
            objectName: "dialogBody"

            width: dialogScroll.availableWidth
            spacing: 16

            ColumnLayout {
                Layout.fillWidth: true
                Layout.margins: 18
                spacing: 8

                Label {
                    objectName: "dialogTitle"
                    Layout.fillWidth: true
                    text: dialog.titleText
                    color: DesktopTheme.ink
                    elide: Text.ElideRight
                    font.pixelSize: 18
                    font.bold: true
                }

                Label {
                    objectName: "dialogMessage"
                    Layout.fillWidth: true
                    text: dialog.messageText
                    color: DesktopTheme.muted
                    wrapMode: Text.WordWrap
                    font.pixelSize: 13
                    lineHeight: 1.05
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: DesktopTheme.line
            }

            GridLayout {
                id: actionGrid
                objectName: "actionGrid"

                readonly property real actionsWidth: cancelButton.implicitWidth + confirmButton.implicitWidth
                    + (dialog.secondaryVisible ? secondaryButton.implicitWidth + columnSpacing : 0)
                    + 2 * columnSpacing

                Layout.fillWidth: true
                Layout.leftMargin: 18
                Layout.rightMargin: 18
                Layout.bottomMargin: 18
                columnSpacing: 10
                rowSpacing: 10
                columns: dialogBody.width - 36 < actionsWidth ? 1 : (dialog.secondaryVisible ? 4 : 3)

                Item {
                    Layout.fillWidth: true
                    visible: actionGrid.columns > 1
                }

                CommandButton {
                    id: cancelButton
                    objectName: "cancelButton"
                    variant: "ghost"
                    text: dialog.cancelText
                    onClicked: {
                        dialog.close()
                        dialog.cancelled()
                    }
                }

                CommandButton {
                    id: secondaryButton
                    objectName: "secondaryButton"
                    variant: "secondary"
                    text: dialog.secondaryText
                    visible: dialog.secondaryVisible
                    Layout.preferredWidth: visible ? implicitWidth : 0
                    onClicked: {
                        dialog.close()
                        dialog.secondarySelected()
                    }
                }

                CommandButton {
                    id: confirmButton
                    objectName: "confirmButton"
                    variant: "primary"
                    text: dialog.confirmText
                    enabled: dialog.confirmEnabled
                    accentColor: dialog.destructive ? DesktopTheme.danger : dialog.accentColor
                    onClicked: {
                        dialog.close()
                        dialog.confirmed()
                    }
                }
            }
        }
    }
}
