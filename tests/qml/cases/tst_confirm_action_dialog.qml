import QtQuick
import QtQuick.Controls
import QtTest
import Zorvanta.Desktop

// A TestCase is an invisible item, so the dialogs live beside it in a visible root.
Item {
    id: stage
    width: 800
    height: 600

    Component {
        id: dialogComponent
        ConfirmActionDialog {
            id: dialog
            property var events: []
            parent: stage
            width: 520
            titleText: "Cancel transfer?"
            messageText: "The transfer stops."
            onConfirmed: events.push("confirmed " + (dialog.visible ? "open" : "closed"))
            onCancelled: events.push("cancelled " + (dialog.visible ? "open" : "closed"))
            onSecondarySelected: events.push("secondary " + (dialog.visible ? "open" : "closed"))
        }
    }

    Component {
        id: bareComponent
        ConfirmActionDialog {}
    }

    TestCase {
        id: testCase
        name: "ConfirmActionDialog"
        when: windowShown

        function init() {
            failOnWarning(/.?/)
        }

        function child(item, name) {
            return findChild(item, name)
        }

        function openDialog(properties) {
            const dialog = createTemporaryObject(dialogComponent, stage, properties || {})
            verify(dialog)
            dialog.open()
            tryCompare(dialog, "opened", true)
            return dialog
        }

        function test_defaults() {
            const dialog = createTemporaryObject(bareComponent, stage)
            compare(dialog.titleText, "Confirm action")
            compare(dialog.confirmText, "Confirm")
            compare(dialog.cancelText, "Cancel")
            compare(dialog.secondaryVisible, false)
            compare(dialog.modal, true)
            compare(dialog.padding, 0)
            compare(dialog.margins, 8)
            compare(dialog.closePolicy, Popup.NoAutoClose)
            compare(String(dialog.background.color), String(DesktopTheme.surface))
        }

        function test_each_press_closes_then_signals_once_data() {
            return [
                { tag: "cancel", button: "cancelButton", event: "cancelled closed" },
                { tag: "secondary", button: "secondaryButton", event: "secondary closed" },
                { tag: "confirm", button: "confirmButton", event: "confirmed closed" },
            ]
        }

        function test_each_press_closes_then_signals_once(data) {
            const dialog = openDialog({ secondaryText: "Keep partial file" })
            const button = child(dialog.contentItem, data.button)
            verify(button)
            waitForRendering(dialog.contentItem)
            verify(button.visible && button.width > 0)
            mouseClick(button)
            compare(dialog.events, [data.event])
            tryCompare(dialog, "visible", false)
            compare(dialog.events.length, 1)
        }

        function test_owner_close_emits_nothing() {
            const dialog = openDialog()
            dialog.close()
            tryCompare(dialog, "visible", false)
            compare(dialog.events, [])
        }

        function test_escape_and_outside_presses_leave_it_open() {
            const dialog = openDialog()
            keyClick(Qt.Key_Escape)
            mouseClick(stage, 2, 2)
            mouseClick(stage, stage.width - 2, stage.height - 2)
            wait(0)
            verify(dialog.opened)
            compare(dialog.events, [])
        }

        function test_secondary_button_follows_its_text_data() {
            return [
                { tag: "no text", text: "", forceHidden: false, visible: false, columns: 3 },
                { tag: "text", text: "Keep", forceHidden: false, visible: true, columns: 4 },
                { tag: "text hidden by hand", text: "Keep", forceHidden: true, visible: false, columns: 3 },
            ]
        }

        function test_secondary_button_follows_its_text(data) {
            const dialog = openDialog({ secondaryText: data.text })
            if (data.forceHidden)
                dialog.secondaryVisible = false
            const grid = child(dialog.contentItem, "actionGrid")
            const secondary = child(dialog.contentItem, "secondaryButton")
            const cancel = child(dialog.contentItem, "cancelButton")
            const confirm = child(dialog.contentItem, "confirmButton")
            compare(secondary.visible, data.visible)
            compare(grid.columns, data.columns)
            compare(grid.actionsWidth, cancel.implicitWidth + confirm.implicitWidth
                    + (data.visible ? secondary.implicitWidth + 10 : 0) + 20)
        }

        // The grid is offered the body width less 36; exactly actionsWidth keeps one row.
        function test_buttons_stack_one_pixel_below_their_width_data() {
            return [
                { tag: "two buttons, exact", secondary: "", extra: 0, columns: 3 },
                { tag: "two buttons, a pixel less", secondary: "", extra: -1, columns: 1 },
                { tag: "three buttons, exact", secondary: "Keep", extra: 0, columns: 4 },
                { tag: "three buttons, a pixel less", secondary: "Keep", extra: -1, columns: 1 },
            ]
        }

        function test_buttons_stack_one_pixel_below_their_width(data) {
            const dialog = openDialog({ secondaryText: data.secondary })
            const grid = child(dialog.contentItem, "actionGrid")
            const body = child(dialog.contentItem, "dialogBody")
            const chrome = dialog.width - body.width
            dialog.width = grid.actionsWidth + 36 + chrome + data.extra
            compare(body.width - 36, grid.actionsWidth + data.extra)
            compare(grid.columns, data.columns)
            const cancel = child(dialog.contentItem, "cancelButton")
            const confirm = child(dialog.contentItem, "confirmButton")
            waitForRendering(dialog.contentItem)
            if (data.columns === 1) {
                verify(confirm.y > cancel.y)
                compare(cancel.x, 0)
                compare(confirm.x, 0)
            } else {
                compare(confirm.y, cancel.y)
                compare(confirm.x + confirm.width, grid.width)
            }
        }

        function test_confirm_accent_and_enabled_data() {
            return [
                { tag: "plain", destructive: false, accent: "info", enabled: true, fill: "action" },
                { tag: "destructive", destructive: true, accent: "info", enabled: true, fill: "dangerAction" },
                { tag: "danger accent", destructive: false, accent: "danger", enabled: true, fill: "dangerAction" },
                { tag: "confirm disabled", destructive: false, accent: "accent", enabled: false, fill: "disabled" },
            ]
        }

        function test_confirm_accent_and_enabled(data) {
            const dialog = openDialog({ destructive: data.destructive, accentColor: DesktopTheme[data.accent],
                                        confirmEnabled: data.enabled, secondaryText: "Keep" })
            const confirm = child(dialog.contentItem, "confirmButton")
            compare(String(confirm.background.color), String(DesktopTheme[data.fill]))
            compare(confirm.enabled, data.enabled)
            verify(child(dialog.contentItem, "cancelButton").enabled)
            verify(child(dialog.contentItem, "secondaryButton").enabled)
        }

        function test_height_is_capped_by_the_window() {
            const longText = Array(80).fill("A long message that wraps over many lines.").join(" ")
            const dialog = openDialog({ messageText: longText })
            tryVerify(() => dialog.implicitHeight > 600)
            compare(dialog.height, 584)
            stage.height = 300
            compare(dialog.height, 284)
            stage.height = 10
            compare(dialog.height, 1)
            stage.height = 600
        }

        function test_height_cap_without_parent_is_544() {
            const longText = Array(80).fill("A long message that wraps over many lines.").join(" ")
            // Laid out in the window first: layouts settle only there.
            const dialog = openDialog({ messageText: longText })
            tryVerify(() => dialog.implicitHeight > 600)
            dialog.close()
            tryCompare(dialog, "visible", false)
            dialog.parent = null
            compare(dialog.height, 544)
        }

        function test_long_title_elides_and_message_wraps() {
            const dialog = openDialog({ titleText: Array(30).fill("Title").join(" "),
                                        messageText: Array(30).fill("message").join(" ") })
            const title = child(dialog.contentItem, "dialogTitle")
            const message = child(dialog.contentItem, "dialogMessage")
            verify(title.truncated)
            compare(title.lineCount, 1)
            verify(message.lineCount > 1)
        }
    }
}
