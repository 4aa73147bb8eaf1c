import QtQuick
import QtQuick.Controls
import QtTest
import Zorvanta.Desktop

// A TestCase is an invisible item, so the view lives beside it in a visible root.
Item {
    id: stage
    width: 1300
    height: 1000

    Component {
        id: viewComponent
        WorkspaceView {}
    }

    TestCase {
        id: testCase
        name: "WorkspaceView"
        when: windowShown

        function init() {
            failOnWarning(/.?/)
        }

        function test_columns_and_height_follow_the_width_data() {
            return [
                { tag: "1200", width: 1200, columns: 4, hero: 304, height: 456 },
                { tag: "1100", width: 1100, columns: 4, hero: 304, height: 456 },
                { tag: "1099.5", width: 1099.5, columns: 2, hero: 304, height: 604 },
                { tag: "700", width: 700, columns: 2, hero: 304, height: 604 },
                { tag: "699.5", width: 699.5, columns: 2, hero: 348, height: 648 },
                { tag: "620", width: 620, columns: 2, hero: 348, height: 648 },
                { tag: "619.5", width: 619.5, columns: 1, hero: 348, height: 944 },
                { tag: "400", width: 400, columns: 1, hero: 348, height: 944 },
            ]
        }

        function test_columns_and_height_follow_the_width(data) {
            const view = createTemporaryObject(viewComponent, stage, { width: data.width })
            compare(view.tileColumns, data.columns)
            compare(findChild(view, "workspaceTiles").columns, data.columns)
            compare(findChild(view, "workspaceHero").implicitHeight, data.hero)
            tryCompare(view, "implicitHeight", data.height)
        }

        function test_defaults() {
            const view = createTemporaryObject(viewComponent, stage, { width: 1100 })
            compare(findChild(view, "workspaceActions").visible, false)
            const accents = ["accent", "info", "warning", "accent"]
            for (let i = 1; i <= 4; ++i) {
                const tile = findChild(view, "workspaceTile" + i)
                compare(String(tile.accentColor), String(DesktopTheme[accents[i - 1]]), "tile " + i)
                compare(tile.muted, false)
            }
        }

        function test_action_row_data() {
            return [
                { tag: "neither", primary: "", secondary: false, row: false, primaryShown: false, secondaryShown: false },
                { tag: "primary only", primary: "Open", secondary: false, row: true, primaryShown: true,
                  secondaryShown: false },
                { tag: "secondary only", primary: "", secondary: true, row: true, primaryShown: false,
                  secondaryShown: true },
                { tag: "both", primary: "Open", secondary: true, row: true, primaryShown: true, secondaryShown: true },
            ]
        }

        function test_action_row(data) {
            const view = createTemporaryObject(viewComponent, stage,
                                               { width: 1100, primaryText: data.primary, secondaryVisible: data.secondary })
            compare(findChild(view, "workspaceActions").visible, data.row)
            compare(findChild(view, "workspacePrimaryButton").visible, data.primaryShown)
            compare(findChild(view, "workspaceSecondaryButton").visible, data.secondaryShown)
        }

        function test_buttons_signal_once_per_click_while_enabled_data() {
            return [
                { tag: "enabled", enabled: true, clicks: 1 },
                { tag: "disabled", enabled: false, clicks: 0 },
            ]
        }

        function test_buttons_signal_once_per_click_while_enabled(data) {
            const view = createTemporaryObject(viewComponent, stage, {
                width: 1100, primaryText: "Open", secondaryText: "Later", secondaryVisible: true,
                primaryEnabled: data.enabled, secondaryEnabled: data.enabled })
            let primary = 0
            let secondary = 0
            view.primaryClicked.connect(() => ++primary)
            view.secondaryClicked.connect(() => ++secondary)
            waitForRendering(view)
            mouseClick(findChild(view, "workspacePrimaryButton"))
            mouseClick(findChild(view, "workspaceSecondaryButton"))
            compare(primary, data.clicks)
            compare(secondary, data.clicks)
        }

        function test_danger_accent_reaches_the_primary_button() {
            const view = createTemporaryObject(viewComponent, stage,
                                               { width: 1100, primaryText: "Delete", accentColor: DesktopTheme.danger })
            const button = findChild(view, "workspacePrimaryButton")
            compare(String(button.background.color), String(DesktopTheme.dangerAction))
            view.accentColor = DesktopTheme.info
            compare(String(button.background.color), String(DesktopTheme.action))
        }

        function test_muting_one_tile_leaves_the_others() {
            const view = createTemporaryObject(viewComponent, stage, { width: 1100, tile3Muted: true })
            for (let i = 1; i <= 4; ++i)
                compare(findChild(view, "workspaceTile" + i).muted, i === 3, "tile " + i)
        }
    }
}
