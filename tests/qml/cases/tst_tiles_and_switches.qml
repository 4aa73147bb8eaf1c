import QtQuick
import QtQuick.Controls
import QtTest
import Zorvanta.Desktop

// A TestCase is an invisible item, so the controls live beside it in a visible root.
Item {
    id: stage
    width: 600
    height: 400

    Component {
        id: tileComponent
        StatusTile {
            width: 260
        }
    }

    Component {
        id: switchComponent
        ToggleSwitch {
            text: "Keep me signed in"
        }
    }

    TestCase {
        id: testCase
        name: "TilesAndSwitches"
        when: windowShown

        function init() {
            failOnWarning(/.?/)
        }

        function cleanup() {
            DesktopTheme.themeChoice = "system"
        }

        function test_status_tile_muted_data() {
            return [
                { tag: "active", muted: false, stripe: 0.9, value: "ink" },
                { tag: "muted", muted: true, stripe: 0.45, value: "muted" },
            ]
        }

        function test_status_tile_muted(data) {
            for (const mode of ["dark", "light"]) {
                DesktopTheme.themeChoice = mode
                const tile = createTemporaryObject(tileComponent, stage,
                                                   { muted: data.muted, mark: "A", value: "3", accentColor: DesktopTheme.info })
                compare(findChild(tile, "statusTileStripe").opacity, data.stripe, mode)
                compare(String(findChild(tile, "statusTileValue").color), String(DesktopTheme[data.value]), mode)
                // Only the stripe and the value answer to muted.
                compare(String(tile.color), String(DesktopTheme.raised), mode)
                compare(String(tile.border.color), String(DesktopTheme.line), mode)
                compare(String(findChild(tile, "statusTileMark").color), String(DesktopTheme.info), mode)
                compare(String(findChild(tile, "statusTileStripe").color), String(DesktopTheme.info), mode)
                compare(String(findChild(tile, "statusTileTitle").color), String(DesktopTheme.muted), mode)
                compare(String(findChild(tile, "statusTileDetail").color), String(DesktopTheme.muted), mode)
            }
        }

        function test_status_tile_defaults_and_clipping() {
            const tile = createTemporaryObject(tileComponent, stage)
            compare(tile.implicitHeight, 134)
            compare(String(findChild(tile, "statusTileStripe").color), String(DesktopTheme.accent))
            compare(findChild(tile, "statusTileStripe").width, 3)
            verify(tile.clip)
            tile.detail = Array(40).fill("detail").join(" ")
            tile.value = Array(20).fill("value").join(" ")
            waitForRendering(tile)
            const detail = findChild(tile, "statusTileDetail")
            compare(detail.maximumLineCount, 2)
            verify(detail.truncated)
            verify(findChild(tile, "statusTileValue").truncated)
            compare(tile.implicitHeight, 134)
        }

        function test_toggle_switch_states_data() {
            return [
                { tag: "off", checked: false, enabled: true, focus: false, knob: 2, track: "control", border: "control",
                  opacity: 1, ring: 0, title: "ink" },
                { tag: "on", checked: true, enabled: true, focus: false, knob: 20, track: "action", border: "action",
                  opacity: 1, ring: 0, title: "ink" },
                { tag: "on focused", checked: true, enabled: true, focus: true, knob: 20, track: "action",
                  border: "focus", opacity: 1, ring: 2, title: "ink" },
                { tag: "off disabled", checked: false, enabled: false, focus: false, knob: 2, track: "control",
                  border: "control", opacity: 0.55, ring: 0, title: "disabledInk" },
                { tag: "on disabled", checked: true, enabled: false, focus: false, knob: 20, track: "action",
                  border: "action", opacity: 0.55, ring: 0, title: "disabledInk" },
            ]
        }

        function test_toggle_switch_states(data) {
            const toggle = createTemporaryObject(switchComponent, stage, { checked: data.checked, enabled: data.enabled,
                                                 supportingText: "Stays on this device", accentColor: DesktopTheme.danger })
            if (data.focus)
                toggle.forceActiveFocus()
            const track = findChild(toggle, "toggleTrack")
            const knob = findChild(toggle, "toggleKnob")
            tryCompare(knob, "x", data.knob)
            compare(knob.y, 2)
            compare(String(track.color), String(DesktopTheme[data.track]))
            compare(String(track.border.color), String(DesktopTheme[data.border]))
            compare(track.opacity, data.opacity)
            compare(findChild(toggle, "toggleFocusRing").border.width, data.ring)
            compare(String(findChild(toggle, "toggleTitle").color), String(DesktopTheme[data.title]))
            compare(String(findChild(toggle, "toggleSupporting").color), String(DesktopTheme.muted))
            compare(String(knob.color), String(DesktopTheme.actionText))
        }

        function test_toggle_switch_slides_and_reports_a_click() {
            const toggle = createTemporaryObject(switchComponent, stage)
            let toggles = 0
            toggle.toggled.connect(() => ++toggles)
            mouseClick(toggle, 10, toggle.height / 2)
            compare(toggle.checked, true)
            compare(toggles, 1)
            tryCompare(findChild(toggle, "toggleKnob"), "x", 20)
        }

        function test_toggle_switch_sizes() {
            const toggle = createTemporaryObject(switchComponent, stage)
            const title = findChild(toggle, "toggleTitle")
            compare(findChild(toggle, "toggleSupporting").visible, false)
            compare(toggle.implicitWidth, 50 + title.implicitWidth)
            compare(toggle.implicitHeight, Math.max(22, toggle.contentItem.implicitHeight)
                    + toggle.topPadding + toggle.bottomPadding)
            toggle.width = 60
            waitForRendering(toggle)
            compare(findChild(toggle, "toggleTrack").width, 40)
            compare(title.width, Math.max(0, toggle.contentItem.width - 50))
            verify(title.width >= 0)
            toggle.width = 20
            compare(title.width, 0)
        }
    }
}
