pragma Singleton
import QtQuick

// The one source of colour: every role follows `dark`, so a change of choice or platform scheme
// recolours the whole interface in place.
QtObject {
    id: theme

    property string themeChoice: "system"

    readonly property bool dark: themeChoice === "dark" ? true
                                : themeChoice === "light" ? false
                                : theme.platformSchemeIsDark()

    readonly property color window: dark ? "#232634" : "#f2f2f7"
    readonly property color surface: dark ? "#171923" : "#ffffff"
    readonly property color raised: dark ? "#20232f" : "#f5f5f8"
    readonly property color inset: dark ? "#1d202b" : "#fafafd"
    readonly property color ink: dark ? "#edeef6" : "#191a24"
    readonly property color muted: dark ? "#b9bdce" : "#606371"
    readonly property color subtle: muted
    readonly property color line: dark ? "#45485c" : "#dedfe7"
    readonly property color control: dark ? "#8f8aa9" : "#938bb3"
    readonly property color accent: dark ? "#b3aaff" : "#5146e5"
    readonly property color accentHover: dark ? "#ccc5ff" : "#3a31b1"
    readonly property color action: dark ? "#6553e3" : "#5146e5"
    readonly property color actionHover: dark ? "#6d5be8" : "#3a31b1"
    readonly property color actionText: "#ffffff"
    readonly property color accentText: dark ? "#191a24" : "#ffffff"
    readonly property color focus: dark ? "#c3baff" : "#6d5acb"
    readonly property color selection: dark ? "#302c4b" : "#eeecff"
    readonly property color selectionText: ink
    readonly property color hover: dark ? "#292a3c" : "#f5f5f8"
    readonly property color pressed: selection
    readonly property color disabled: raised
    readonly property color disabledInk: muted
    readonly property color overlay: dark ? "#99000000" : "#66000000"
    readonly property color positive: dark ? "#8cdec0" : "#1b7057"
    readonly property color positiveSurface: dark ? "#203d34" : "#e9f5ef"
    readonly property color positiveLine: dark ? "#548f7b" : "#85ad9f"
    readonly property color warning: dark ? "#f0cf8b" : "#855909"
    readonly property color warningSurface: dark ? "#3a3020" : "#fff6df"
    readonly property color warningLine: dark ? "#a18a5b" : "#af8a42"
    readonly property color danger: dark ? "#ffb4c0" : "#b4233b"
    readonly property color dangerSurface: dark ? "#3a202b" : "#fff0f2"
    readonly property color dangerLine: dark ? "#b47988" : "#bb6171"
    readonly property color dangerAction: "#b4233b"
    readonly property color info: dark ? "#b3caff" : "#315fb5"
    readonly property color infoSurface: dark ? "#242e43" : "#edf2ff"

    // The monochrome interface icons that have a dark and a light variant under assets/themed/.
    readonly property var themedIconNames: [
        "chevron-down.svg",
        "password-eye.svg",
        "password-eye-off.svg",
        "source-file.svg",
        "source-folder.svg",
        "vault-locked.svg",
        "vault-unlocked.svg",
        "settings-account.svg",
        "settings-advanced.svg",
        "settings-device.svg",
        "settings-performance.svg",
        "nav-zorvan-transfer.svg",
        "nav-zorvan-transfer-selected.svg",
        "nav-transfers.svg",
        "nav-transfers-selected.svg",
        "nav-teams.svg",
        "nav-teams-selected.svg",
        "nav-vault.svg",
        "nav-vault-selected.svg"
    ]

    // Qt.styleHints.colorScheme exists from Qt 6.5 on (Qt.Dark is 2 there). Before that the start-up
    // sets `desktopColorScheme` on the root context, whose `colorScheme` uses the same numbers.
    function platformSchemeIsDark() {
        const hints = Qt.styleHints
        if (hints && hints.colorScheme !== undefined)
            return hints.colorScheme === Qt.Dark
        if (typeof desktopColorScheme !== "undefined" && desktopColorScheme)
            return desktopColorScheme.colorScheme === 2
        return false
    }

    function iconSource(source) {
        if (source === undefined || source === null)
            return ""
        const text = String(source)
        if (text.length === 0)
            return ""
        const name = text.substring(text.lastIndexOf("/") + 1)
        if (text !== "qrc:/qml/assets/" + name || themedIconNames.indexOf(name) < 0)
            return source
        return "qrc:/qml/assets/themed/" + (dark ? "dark-" : "light-") + name
    }
}
