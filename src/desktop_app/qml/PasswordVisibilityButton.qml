import QtQuick
import QtQuick.Controls

// The eye button inside a password field. It shows the state its owner binds into
// `passwordVisible`, asks for the opposite through `visibilityRequested`, and keeps the field's
// caret and selection where they were. A click never takes focus from the field.
Button {
    id: control

    required property TextField targetField
    property bool passwordVisible: false
    property color accentColor: DesktopTheme.accent

    signal visibilityRequested(bool visible)

    function toggleVisibility() {
        if (!control.enabled)
            return
        const cursor = targetField.cursorPosition
        const start = targetField.selectionStart
        const end = targetField.selectionEnd
        control.visibilityRequested(!control.passwordVisible)
        if (start !== end) {
            // select(from, to) leaves the cursor at `to`: keep it at the end it was at.
            if (cursor === start)
                targetField.select(end, start)
            else
                targetField.select(start, end)
        } else {
            targetField.cursorPosition = cursor
        }
    }

    width: 40
    height: Math.max(0, Math.min(40, targetField.height - 4))
    padding: 0
    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    enabled: targetField.enabled

    // Says what a click will do.
    Accessible.name: passwordVisible ? qsTr("Hide password") : qsTr("Show password")
    Accessible.checkable: true
    Accessible.checked: passwordVisible

    ToolTip.visible: enabled && (hovered || activeFocus)
    ToolTip.text: Accessible.name

    onClicked: toggleVisibility()

    // One key press is one toggle: the press is taken here, so the built-in click on release
    // never sees Space.
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            control.toggleVisibility()
        }
    }

    contentItem: Item {
        Image {
            objectName: "passwordVisibilityIcon"
            anchors.centerIn: parent
            width: 20
            height: 20
            sourceSize.width: Math.ceil(20 * Screen.devicePixelRatio)
            sourceSize.height: Math.ceil(20 * Screen.devicePixelRatio)
            fillMode: Image.PreserveAspectFit
            source: DesktopTheme.iconSource(control.passwordVisible
                                            ? "qrc:/qml/assets/password-eye-off.svg"
                                            : "qrc:/qml/assets/password-eye.svg")
            opacity: control.enabled ? 1 : 0.5
        }
    }

    background: Rectangle {
        radius: 6
        color: control.down ? DesktopTheme.pressed : control.hovered ? DesktopTheme.hover : "transparent"
        border.width: control.activeFocus ? 1 : 0
        border.color: control.accentColor
    }
}
