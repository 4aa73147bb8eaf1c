import QtQuick
import QtQuick.Controls
import QtTest
import Zorvanta.Desktop

// A TestCase is an invisible item, so the controls live beside it in a visible root.
Item {
    id: stage
    width: 600
    height: 500

    Component {
        id: comboComponent
        CompactComboBox {}
    }

    Component {
        id: fieldComponent
        CompactTextField {}
    }

    Component {
        id: menuComponent
        CompactMenu {
            CompactMenuItem { text: "Open" }
            CompactMenuItem { text: "Delete"; destructive: true }
            CompactMenuItem { text: "Delete all"; destructive: true; enabled: false }
        }
    }

    TestCase {
        id: testCase
        name: "CompactInputs"
        when: windowShown

        function init() {
            failOnWarning(/.?/)
        }

        function cleanup() {
            DesktopTheme.themeChoice = "system"
        }

        function entries(count) {
            const list = []
            for (let i = 0; i < count; ++i)
                list.push("Entry " + (i + 1))
            return list
        }

        function test_popup_height_follows_the_entries_data() {
            return [
                { tag: "none", count: 0, height: 8 },
                { tag: "one", count: 1, height: 40 },
                { tag: "eight", count: 8, height: 264 },
                { tag: "nine", count: 9, height: 280 },
                { tag: "forty", count: 40, height: 280 },
            ]
        }

        function test_popup_height_follows_the_entries(data) {
            const box = createTemporaryObject(comboComponent, stage, { model: entries(data.count) })
            verify(box)
            compare(box.popup.contentItem.model, null)  // no rows while closed
            box.popup.open()
            tryCompare(box.popup, "opened", true)
            compare(box.popup.height, data.height)
            compare(box.popup.y, box.height + 4)
            if (data.count > 0)
                verify(box.popup.contentItem.model !== null)
            box.popup.close()
            tryCompare(box.popup, "visible", false)
            compare(box.popup.contentItem.model, null)
        }

        function test_popup_width_is_at_least_240_data() {
            return [
                { tag: "default box", width: 170, popup: 240 },
                { tag: "narrow box", width: 100, popup: 240 },
                { tag: "exactly 240", width: 240, popup: 240 },
                { tag: "wide box", width: 300, popup: 300 },
            ]
        }

        function test_popup_width_is_at_least_240(data) {
            const box = createTemporaryObject(comboComponent, stage, { model: entries(3), width: data.width })
            box.popup.open()
            tryCompare(box.popup, "opened", true)
            compare(box.popup.width, data.popup)
            compare(box.popup.x, 0)
        }

        function test_chevron_turns_while_open() {
            DesktopTheme.themeChoice = "dark"
            const box = createTemporaryObject(comboComponent, stage, { model: entries(3) })
            const chevron = box.indicator
            compare(String(chevron.source), "qrc:/qml/assets/themed/dark-chevron-down.svg")
            compare(chevron.rotation, 0)
            compare(chevron.x, box.width - 12 - 10)
            compare(chevron.y, Math.round((box.height - 12) / 2))
            mouseClick(box)
            tryCompare(box.popup, "visible", true)
            compare(chevron.rotation, 180)
            box.popup.close()
            tryCompare(box.popup, "visible", false)
            compare(chevron.rotation, 0)
            DesktopTheme.themeChoice = "light"
            compare(String(chevron.source), "qrc:/qml/assets/themed/light-chevron-down.svg")
        }

        function test_combo_box_states_data() {
            return [
                { tag: "rest", enabled: true, focus: false, text: "ink", border: "control", opacity: 1 },
                { tag: "focused", enabled: true, focus: true, text: "ink", border: "focus", opacity: 1 },
                { tag: "disabled", enabled: false, focus: false, text: "disabledInk", border: "control", opacity: 0.45 },
            ]
        }

        function test_combo_box_states(data) {
            const box = createTemporaryObject(comboComponent, stage,
                                              { model: entries(2), enabled: data.enabled, accentColor: "red" })
            if (data.focus)
                box.forceActiveFocus()
            compare(box.implicitWidth, 170)
            compare(box.implicitHeight, 32)
            compare(String(box.contentItem.color), String(DesktopTheme[data.text]))
            compare(String(box.background.color), String(DesktopTheme.inset))
            compare(box.background.border.width, 1)
            compare(String(box.background.border.color), String(DesktopTheme[data.border]))
            compare(box.indicator.opacity, data.opacity)
        }

        function test_highlighted_row_uses_hover() {
            const box = createTemporaryObject(comboComponent, stage, { model: entries(3) })
            box.forceActiveFocus()
            box.popup.open()
            tryCompare(box.popup, "opened", true)
            keyClick(Qt.Key_Down)
            compare(box.highlightedIndex, 1)
            const list = box.popup.contentItem
            tryVerify(() => list.itemAtIndex(1) !== null)
            compare(String(list.itemAtIndex(1).background.color), String(DesktopTheme.hover))
            compare(String(list.itemAtIndex(0).background.color), "#00000000")
            compare(list.itemAtIndex(2).contentItem.text, "Entry 3")
            compare(list.itemAtIndex(2).height, 32)
        }

        function test_text_field_states_data() {
            return [
                { tag: "rest", enabled: true, focus: false, fill: "inset", width: 1, border: "control", text: "ink" },
                { tag: "focused", enabled: true, focus: true, fill: "inset", width: 2, border: "focus", text: "ink" },
                { tag: "disabled", enabled: false, focus: false, fill: "raised", width: 1, border: "control",
                  text: "disabledInk" },
            ]
        }

        function test_text_field_states(data) {
            const field = createTemporaryObject(fieldComponent, stage, { enabled: data.enabled, text: "abc" })
            if (data.focus)
                field.forceActiveFocus()
            compare(field.implicitHeight, 32)
            compare(String(field.background.color), String(DesktopTheme[data.fill]))
            compare(field.background.border.width, data.width)
            compare(String(field.background.border.color), String(DesktopTheme[data.border]))
            compare(String(field.color), String(DesktopTheme[data.text]))
            compare(String(field.selectionColor), String(DesktopTheme.action))
            compare(String(field.selectedTextColor), String(DesktopTheme.actionText))
            compare(String(field.placeholderTextColor), String(DesktopTheme.muted))
        }

        function test_menu_items() {
            const menu = createTemporaryObject(menuComponent, stage)
            menu.open()
            tryCompare(menu, "opened", true)
            compare(menu.implicitWidth, 200)
            compare(String(menu.background.color), String(DesktopTheme.raised))
            const open = menu.itemAt(0)
            const remove = menu.itemAt(1)
            const removeAll = menu.itemAt(2)
            compare(String(open.contentItem.color), String(DesktopTheme.ink))
            compare(String(remove.contentItem.color), String(DesktopTheme.danger))
            compare(String(removeAll.contentItem.color), String(DesktopTheme.disabledInk))
            compare(open.implicitHeight, 32)
            compare(String(open.background.color), "#00000000")
            mouseMove(open, open.width / 2, open.height / 2)
            tryCompare(open, "highlighted", true)
            compare(String(open.background.color), String(DesktopTheme.hover))
            keyClick(Qt.Key_Down)
            compare(remove.highlighted, true)
            compare(String(remove.background.color), String(DesktopTheme.hover))
        }
    }
}
