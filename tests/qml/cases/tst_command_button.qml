import QtQuick
import QtTest
import Zorvanta.Desktop

// A TestCase is an invisible item, so the controls live beside it in a visible root.
Item {
    id: stage
    width: 400
    height: 200

    TestCase {
    id: testCase
    name: "CommandButton"
    when: windowShown

    Component {
        id: buttonComponent
        CommandButton {
            text: "Send"
        }
    }

    function init() {
        failOnWarning(/.?/)
    }

    function cleanup() {
        DesktopTheme.themeChoice = "system"
    }

    function make(properties) {
        const button = createTemporaryObject(buttonComponent, stage, properties)
        verify(button)
        return button
    }

    // Variant, state and the roles of label, fill and border (width and role) that must show. A press
    // gives the button focus, so a pressed button wears the focus border.
    function test_label_fill_and_border_data() {
        const rows = []
        const cases = [
            ["primary", "rest", "actionText", "action", 0, null],
            ["primary", "hovered", "actionText", "actionHover", 0, null],
            ["primary", "pressed", "actionText", "actionHover", 2, "focus"],
            ["primary", "focused", "actionText", "action", 2, "focus"],
            ["primary", "disabled", "disabledInk", "disabled", 0, null],
            ["primary danger", "rest", "actionText", "dangerAction", 0, null],
            ["primary danger", "hovered", "actionText", "dangerAction", 0, null],
            ["primary danger", "pressed", "actionText", "dangerAction", 2, "focus"],
            ["primary section accent", "rest", "actionText", "action", 0, null],
            ["primary section accent", "hovered", "actionText", "actionHover", 0, null],
            ["secondary", "rest", "ink", "raised", 1, "control"],
            ["secondary", "hovered", "ink", "hover", 1, "control"],
            ["secondary", "pressed", "ink", "pressed", 2, "focus"],
            ["secondary", "focused", "ink", "raised", 2, "focus"],
            ["secondary", "disabled", "disabledInk", "disabled", 1, "line"],
            ["", "rest", "ink", "raised", 1, "control"],
            ["unknown", "hovered", "ink", "hover", 1, "control"],
            ["ghost", "rest", "muted", "transparent", 1, "control"],
            ["ghost", "hovered", "muted", "hover", 1, "control"],
            ["ghost", "pressed", "muted", "pressed", 2, "focus"],
            ["ghost", "focused", "muted", "transparent", 2, "focus"],
            ["ghost", "disabled", "disabledInk", "disabled", 1, "line"],
        ]
        for (const mode of ["dark", "light"]) {
            for (const [variant, state, label, fill, borderWidth, border] of cases) {
                rows.push({ tag: mode + " " + (variant || "empty") + " " + state, mode: mode, variant: variant,
                            state: state, label: label, fill: fill, borderWidth: borderWidth, border: border })
            }
        }
        return rows
    }

    function test_label_fill_and_border(data) {
        DesktopTheme.themeChoice = data.mode
        let variant = data.variant
        let accent = DesktopTheme.accent
        if (variant === "primary danger") {
            variant = "primary"
            accent = DesktopTheme.danger
        } else if (variant === "primary section accent") {
            variant = "primary"
            accent = DesktopTheme.info
        }
        const button = make({ variant: variant, accentColor: accent, enabled: data.state !== "disabled" })
        if (data.state === "hovered") {
            mouseMove(button, button.width / 2, button.height / 2)
            tryCompare(button, "hovered", true)
        } else if (data.state === "pressed") {
            mousePress(button, button.width / 2, button.height / 2)
            tryCompare(button, "down", true)
        } else if (data.state === "focused") {
            button.forceActiveFocus()
            verify(button.activeFocus)
        }
        compare(String(button.contentItem.color), String(DesktopTheme[data.label]), "label")
        const fill = data.fill === "transparent" ? "#00000000" : String(DesktopTheme[data.fill])
        compare(String(button.background.color), fill, "fill")
        compare(button.background.border.width, data.borderWidth, "border width")
        if (data.border)
            compare(String(button.background.border.color), String(DesktopTheme[data.border]), "border")
        if (data.state === "pressed")
            mouseRelease(button, button.width / 2, button.height / 2)
    }

    // A fixed colour equal to the light danger colour is the danger accent only in the light theme.
    function test_fixed_danger_colour_matches_only_its_theme() {
        const button = make({ variant: "primary", accentColor: "#b4233b" })
        DesktopTheme.themeChoice = "light"
        compare(String(button.background.color), "#b4233b")
        DesktopTheme.themeChoice = "dark"
        compare(String(button.background.color), String(DesktopTheme.action))
    }

    function test_sizes_data() {
        return [
            { tag: "regular", compact: false, height: 42, padding: 16, pixelSize: 13, radius: 8 },
            { tag: "compact", compact: true, height: 32, padding: 10, pixelSize: 12, radius: 6 },
        ]
    }

    function test_sizes(data) {
        const button = make({ compact: data.compact })
        compare(button.implicitHeight, data.height)
        compare(button.leftPadding, data.padding)
        compare(button.rightPadding, data.padding)
        compare(button.topPadding, 0)
        compare(button.bottomPadding, 0)
        compare(button.contentItem.font.pixelSize, data.pixelSize)
        verify(button.contentItem.font.bold)
        compare(button.background.radius, data.radius)
        compare(button.implicitWidth, button.contentItem.implicitWidth + 2 * data.padding)
    }

    function test_narrow_button_elides_and_keeps_its_height() {
        const button = make({ text: "A label far too long for the little room it is given", width: 80 })
        compare(button.contentItem.elide, Text.ElideRight)
        verify(button.contentItem.truncated)
        compare(button.height, 42)
    }
}
}
