import QtQuick
import QtTest
import Zorvanta.Desktop

TestCase {
    id: testCase
    name: "ThemedIcons"

    Image {
        id: shown
        source: DesktopTheme.iconSource("qrc:/qml/assets/nav-vault.svg")
    }

    function init() {
        failOnWarning(/.?/)
        DesktopTheme.themeChoice = "system"
    }

    readonly property var names: [
        "chevron-down.svg", "password-eye.svg", "password-eye-off.svg", "source-file.svg", "source-folder.svg",
        "vault-locked.svg", "vault-unlocked.svg", "settings-account.svg", "settings-advanced.svg",
        "settings-device.svg", "settings-performance.svg", "nav-zorvan-transfer.svg",
        "nav-zorvan-transfer-selected.svg", "nav-transfers.svg", "nav-transfers-selected.svg", "nav-teams.svg",
        "nav-teams-selected.svg", "nav-vault.svg", "nav-vault-selected.svg"
    ]

    function test_every_known_icon_maps_to_its_variant_data() {
        const rows = []
        for (const mode of ["dark", "light"]) {
            for (const name of names)
                rows.push({ tag: mode + " " + name, mode: mode, name: name })
        }
        return rows
    }

    function test_every_known_icon_maps_to_its_variant(data) {
        DesktopTheme.themeChoice = data.mode
        compare(DesktopTheme.iconSource("qrc:/qml/assets/" + data.name),
                "qrc:/qml/assets/themed/" + data.mode + "-" + data.name)
    }

    function test_other_sources_pass_unchanged_data() {
        return [
            { tag: "logo", source: "qrc:/qml/assets/zorvanta-logo.png" },
            { tag: "without the scheme", source: ":/qml/assets/chevron-down.svg" },
            { tag: "without the scheme, slash", source: "/qml/assets/chevron-down.svg" },
            { tag: "three slashes", source: "qrc:///qml/assets/chevron-down.svg" },
            { tag: "capital letters", source: "qrc:/qml/assets/Chevron-Down.svg" },
            { tag: "a variant's own URL", source: "qrc:/qml/assets/themed/dark-chevron-down.svg" },
            { tag: "a subfolder", source: "qrc:/qml/assets/more/chevron-down.svg" },
            { tag: "a file URL", source: "file:///qml/assets/chevron-down.svg" },
            { tag: "another folder", source: "qrc:/qml/chevron-down.svg" },
            { tag: "a bare name", source: "chevron-down.svg" },
        ]
    }

    function test_other_sources_pass_unchanged(data) {
        for (const mode of ["dark", "light"]) {
            DesktopTheme.themeChoice = mode
            compare(DesktopTheme.iconSource(data.source), data.source, mode)
        }
    }

    function test_absent_or_empty_gives_empty_text() {
        compare(DesktopTheme.iconSource(""), "")
        compare(DesktopTheme.iconSource(undefined), "")
        compare(DesktopTheme.iconSource(null), "")
        compare(DesktopTheme.iconSource(), "")
    }

    function test_url_values_are_mapped_like_text() {
        DesktopTheme.themeChoice = "dark"
        compare(String(DesktopTheme.iconSource(Qt.resolvedUrl("qrc:/qml/assets/nav-vault.svg"))),
                "qrc:/qml/assets/themed/dark-nav-vault.svg")
    }

    // The image is the same item throughout: its binding picks the other variant at once.
    function test_theme_switch_swaps_a_shown_icon_without_reload() {
        DesktopTheme.themeChoice = "light"
        compare(String(shown.source), "qrc:/qml/assets/themed/light-nav-vault.svg")
        tryCompare(shown, "status", Image.Ready)
        DesktopTheme.themeChoice = "dark"
        compare(String(shown.source), "qrc:/qml/assets/themed/dark-nav-vault.svg")
        tryCompare(shown, "status", Image.Ready)
        compare(shown.sourceSize.width, 24)
    }
}
