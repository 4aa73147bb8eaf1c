import QtQuick
import QtQuick.Controls
import QtTest
import Zorvanta.Desktop

// A TestCase is an invisible item, so the field lives beside it in a visible root.
Item {
    id: stage
    width: 400
    height: 200

    // An owner as the sign-in dialog builds it: its flag drives the echo mode and the button.
    TextField {
        id: field
        property bool passwordVisible: false
        property int requests: 0
        width: 300
        height: 42
        rightPadding: 48
        text: "correct horse battery"
        echoMode: passwordVisible ? TextInput.Normal : TextInput.Password

        PasswordVisibilityButton {
            id: button
            targetField: field
            passwordVisible: field.passwordVisible
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            onVisibilityRequested: (visible) => {
                field.requests += 1
                field.passwordVisible = visible
            }
        }
    }

    TestCase {
        id: testCase
        name: "PasswordVisibilityButton"
        when: windowShown

        function init() {
            failOnWarning(/.?/)
            field.passwordVisible = false
            field.requests = 0
            field.enabled = true
            field.height = 42
            field.forceActiveFocus()
            mouseMove(stage, 1, stage.height - 1)  // the pointer starts away from the button
        }

        function cleanup() {
            DesktopTheme.themeChoice = "system"
        }

        function test_click_keeps_focus_and_caret_in_the_field() {
            field.cursorPosition = 7
            mouseClick(button)
            compare(field.requests, 1)
            compare(field.passwordVisible, true)
            compare(field.echoMode, TextInput.Normal)
            verify(field.activeFocus)
            verify(!button.activeFocus)
            compare(field.cursorPosition, 7)
            mouseClick(button)
            compare(field.passwordVisible, false)
            compare(field.cursorPosition, 7)
        }

        function test_selection_keeps_its_direction_data() {
            return [
                { tag: "left to right", from: 3, to: 9, cursor: 9 },
                { tag: "right to left", from: 9, to: 3, cursor: 3 },
            ]
        }

        function test_selection_keeps_its_direction(data) {
            field.select(data.from, data.to)
            compare(field.cursorPosition, data.cursor)
            button.toggleVisibility()
            compare(field.passwordVisible, true)
            compare(field.selectionStart, 3)
            compare(field.selectionEnd, 9)
            compare(field.cursorPosition, data.cursor)
        }

        function test_each_key_press_toggles_once_data() {
            return [
                { tag: "space", key: Qt.Key_Space },
                { tag: "return", key: Qt.Key_Return },
                { tag: "keypad enter", key: Qt.Key_Enter },
            ]
        }

        function test_each_key_press_toggles_once(data) {
            keyClick(Qt.Key_Tab)
            verify(button.activeFocus)
            compare(button.background.border.width, 1)
            compare(String(button.background.border.color), String(DesktopTheme.accent))
            verify(button.ToolTip.visible)
            keyPress(data.key)
            compare(field.requests, 1)
            keyRelease(data.key)
            compare(field.requests, 1)
            keyClick(data.key)
            compare(field.requests, 2)
            compare(field.passwordVisible, false)
            keyClick(Qt.Key_A)  // other keys do nothing
            compare(field.requests, 2)
        }

        function test_states_show_the_matching_icon_and_name() {
            const icon = findChild(button, "passwordVisibilityIcon")
            DesktopTheme.themeChoice = "dark"
            compare(String(icon.source), "qrc:/qml/assets/themed/dark-password-eye.svg")
            compare(button.Accessible.name, "Show password")
            compare(button.ToolTip.text, "Show password")
            compare(button.Accessible.checked, false)
            field.passwordVisible = true
            compare(String(icon.source), "qrc:/qml/assets/themed/dark-password-eye-off.svg")
            compare(button.Accessible.name, "Hide password")
            compare(button.ToolTip.text, "Hide password")
            compare(button.Accessible.checked, true)
            compare(button.checked, false)
            DesktopTheme.themeChoice = "light"
            compare(String(icon.source), "qrc:/qml/assets/themed/light-password-eye-off.svg")
            compare(icon.width, 20)
            compare(icon.sourceSize.width, Math.ceil(20 * Screen.devicePixelRatio))
        }

        function test_size_follows_the_field_data() {
            return [
                { tag: "42 px field", field: 42, height: 38 },
                { tag: "40 px field", field: 40, height: 36 },
                { tag: "60 px field", field: 60, height: 40 },
                { tag: "3 px field", field: 3, height: 0 },
            ]
        }

        function test_size_follows_the_field(data) {
            field.height = data.field
            compare(button.width, 40)
            compare(button.height, data.height)
        }

        function test_pointer_states() {
            compare(String(button.background.color), "#00000000")
            mouseMove(button, 20, 10)
            tryCompare(button, "hovered", true)
            compare(String(button.background.color), String(DesktopTheme.hover))
            mousePress(button, 20, 10)
            compare(String(button.background.color), String(DesktopTheme.pressed))
            mouseRelease(button, 20, 10)
        }

        function test_disabled_field_disables_the_button() {
            field.enabled = false
            verify(!button.enabled)
            compare(findChild(button, "passwordVisibilityIcon").opacity, 0.5)
            mouseMove(button, 20, 10)
            verify(!button.ToolTip.visible)
            button.toggleVisibility()
            mouseClick(button)
            compare(field.requests, 0)
            compare(field.passwordVisible, false)
        }

        function test_ignored_request_leaves_everything_as_it_was() {
            const owner = Qt.createQmlObject(
                "import QtQuick.Controls\nimport Zorvanta.Desktop\nTextField { width: 200; height: 42; text: 'abcdef'; "
                + "PasswordVisibilityButton { id: b; objectName: 'ignoring'; targetField: parent } }",
                stage, "qrc:/ignoring_owner.qml")
            const ignoring = findChild(owner, "ignoring")
            owner.select(1, 4)
            ignoring.toggleVisibility()
            compare(ignoring.passwordVisible, false)
            compare(owner.selectionStart, 1)
            compare(owner.selectionEnd, 4)
            compare(owner.cursorPosition, 4)
            owner.destroy()
        }
    }
}
