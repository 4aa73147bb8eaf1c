import QtQuick
import QtTest
import Zorvanta.Desktop

TestCase {
    id: testCase
    name: "Theme"

    // Qt 6.5's scheme numbers, which the native source uses too.
    readonly property int noScheme: 0
    readonly property int lightScheme: 1
    readonly property int darkScheme: 2

    Rectangle {
        id: painted
        color: DesktopTheme.window
        border.color: DesktopTheme.line
    }

    function init() {
        failOnWarning(/.?/)
        desktopColorScheme.colorScheme = noScheme
        DesktopTheme.themeChoice = "system"
    }

    function cleanupTestCase() {
        desktopColorScheme.colorScheme = noScheme
        DesktopTheme.themeChoice = "system"
    }

    // A colour's text: "#rrggbb", or "#aarrggbb" when it is not opaque.
    function hex(colour) {
        return String(colour)
    }

    // Role, dark value, light value.
    readonly property var table: [
        ["window", "#232634", "#f2f2f7"], ["surface", "#171923", "#ffffff"], ["raised", "#20232f", "#f5f5f8"],
        ["inset", "#1d202b", "#fafafd"], ["ink", "#edeef6", "#191a24"], ["muted", "#b9bdce", "#606371"],
        ["subtle", "#b9bdce", "#606371"], ["line", "#45485c", "#dedfe7"], ["control", "#8f8aa9", "#938bb3"],
        ["accent", "#b3aaff", "#5146e5"], ["accentHover", "#ccc5ff", "#3a31b1"], ["action", "#6553e3", "#5146e5"],
        ["actionHover", "#6d5be8", "#3a31b1"], ["actionText", "#ffffff", "#ffffff"],
        ["accentText", "#191a24", "#ffffff"], ["focus", "#c3baff", "#6d5acb"], ["selection", "#302c4b", "#eeecff"],
        ["selectionText", "#edeef6", "#191a24"], ["hover", "#292a3c", "#f5f5f8"], ["pressed", "#302c4b", "#eeecff"],
        ["disabled", "#20232f", "#f5f5f8"], ["disabledInk", "#b9bdce", "#606371"],
        ["overlay", "#99000000", "#66000000"], ["positive", "#8cdec0", "#1b7057"],
        ["positiveSurface", "#203d34", "#e9f5ef"], ["positiveLine", "#548f7b", "#85ad9f"],
        ["warning", "#f0cf8b", "#855909"], ["warningSurface", "#3a3020", "#fff6df"],
        ["warningLine", "#a18a5b", "#af8a42"], ["danger", "#ffb4c0", "#b4233b"],
        ["dangerSurface", "#3a202b", "#fff0f2"], ["dangerLine", "#b47988", "#bb6171"],
        ["dangerAction", "#b4233b", "#b4233b"], ["info", "#b3caff", "#315fb5"], ["infoSurface", "#242e43", "#edf2ff"]
    ]

    function test_roles_data() {
        const rows = []
        for (const mode of ["dark", "light"]) {
            for (const [role, dark, light] of table)
                rows.push({ tag: mode + " " + role, mode: mode, role: role, value: mode === "dark" ? dark : light })
        }
        return rows
    }

    function test_roles(data) {
        DesktopTheme.themeChoice = data.mode
        compare(hex(DesktopTheme[data.role]), data.value)
    }

    function test_role_count() {
        compare(table.length, 35)
    }

    // Second names are bound to their source, so they follow it; the fixed roles never move.
    function test_second_names_and_fixed_roles_data() {
        return [
            { tag: "subtle", role: "subtle", source: "muted" },
            { tag: "disabledInk", role: "disabledInk", source: "muted" },
            { tag: "selectionText", role: "selectionText", source: "ink" },
            { tag: "pressed", role: "pressed", source: "selection" },
            { tag: "disabled", role: "disabled", source: "raised" },
        ]
    }

    function test_second_names_and_fixed_roles(data) {
        for (const mode of ["dark", "light", "dark"]) {
            DesktopTheme.themeChoice = mode
            compare(hex(DesktopTheme[data.role]), hex(DesktopTheme[data.source]), mode)
            compare(hex(DesktopTheme.actionText), "#ffffff", mode)
            compare(hex(DesktopTheme.dangerAction), "#b4233b", mode)
        }
    }

    function test_overlay_keeps_its_alpha_over_black() {
        DesktopTheme.themeChoice = "dark"
        compare(Math.round(DesktopTheme.overlay.a * 255), 153)
        compare([DesktopTheme.overlay.r, DesktopTheme.overlay.g, DesktopTheme.overlay.b], [0, 0, 0])
        DesktopTheme.themeChoice = "light"
        compare(Math.round(DesktopTheme.overlay.a * 255), 102)
    }

    function test_choice_against_platform_data() {
        return [
            { tag: "dark on a light platform", choice: "dark", scheme: lightScheme, dark: true },
            { tag: "dark on no platform scheme", choice: "dark", scheme: noScheme, dark: true },
            { tag: "light on a dark platform", choice: "light", scheme: darkScheme, dark: false },
            { tag: "system on a dark platform", choice: "system", scheme: darkScheme, dark: true },
            { tag: "system on a light platform", choice: "system", scheme: lightScheme, dark: false },
            { tag: "system without a platform scheme", choice: "system", scheme: noScheme, dark: false },
            { tag: "empty on a dark platform", choice: "", scheme: darkScheme, dark: true },
            { tag: "empty on a light platform", choice: "", scheme: lightScheme, dark: false },
            { tag: "Dark on a light platform", choice: "Dark", scheme: lightScheme, dark: false },
            { tag: "Dark on a dark platform", choice: "Dark", scheme: darkScheme, dark: true },
            { tag: "LIGHT on a dark platform", choice: "LIGHT", scheme: darkScheme, dark: true },
        ]
    }

    function test_choice_against_platform(data) {
        desktopColorScheme.colorScheme = data.scheme
        DesktopTheme.themeChoice = data.choice
        compare(DesktopTheme.dark, data.dark)
        compare(hex(DesktopTheme.window), data.dark ? "#232634" : "#f2f2f7")
    }

    function test_platform_switch_moves_only_a_following_choice_data() {
        return [
            { tag: "system", choice: "system", follows: true },
            { tag: "dark", choice: "dark", follows: false },
            { tag: "light", choice: "light", follows: false },
        ]
    }

    function test_platform_switch_moves_only_a_following_choice(data) {
        DesktopTheme.themeChoice = data.choice
        desktopColorScheme.colorScheme = lightScheme
        const before = DesktopTheme.dark
        desktopColorScheme.colorScheme = darkScheme
        compare(DesktopTheme.dark !== before, data.follows)
    }

    // The same item, never reloaded, takes the new colours.
    function test_switch_recolours_in_place() {
        DesktopTheme.themeChoice = "light"
        compare(hex(painted.color), "#f2f2f7")
        compare(hex(painted.border.color), "#dedfe7")
        DesktopTheme.themeChoice = "dark"
        compare(hex(painted.color), "#232634")
        compare(hex(painted.border.color), "#45485c")
        DesktopTheme.themeChoice = "system"
        desktopColorScheme.colorScheme = darkScheme
        compare(hex(painted.color), "#232634")
        desktopColorScheme.colorScheme = lightScheme
        compare(hex(painted.color), "#f2f2f7")
    }

    function test_roles_sharing_a_value_stay_distinct() {
        DesktopTheme.themeChoice = "light"
        compare(hex(DesktopTheme.hover), hex(DesktopTheme.raised))
        DesktopTheme.themeChoice = "dark"
        verify(hex(DesktopTheme.hover) !== hex(DesktopTheme.raised))
        compare(hex(DesktopTheme.accentText), "#191a24")
    }
}
