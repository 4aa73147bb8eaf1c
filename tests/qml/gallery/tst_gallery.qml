import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtTest
import Zorvanta.Desktop

// The shared controls side by side, grabbed once per theme into the build tree for a look by eye.
Rectangle {
    id: stage
    width: 1180
    height: 1180
    color: DesktopTheme.window

    readonly property var iconNames: [
        "chevron-down.svg", "password-eye.svg", "password-eye-off.svg", "source-file.svg", "source-folder.svg",
        "vault-locked.svg", "vault-unlocked.svg", "settings-account.svg", "settings-advanced.svg",
        "settings-device.svg", "settings-performance.svg", "nav-zorvan-transfer.svg",
        "nav-zorvan-transfer-selected.svg", "nav-transfers.svg", "nav-transfers-selected.svg", "nav-teams.svg",
        "nav-teams-selected.svg", "nav-vault.svg", "nav-vault-selected.svg"
    ]

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        RowLayout {
            spacing: 10
            CommandButton { text: "Primary"; variant: "primary" }
            CommandButton { text: "Secondary" }
            CommandButton { text: "Ghost"; variant: "ghost" }
            CommandButton { text: "Delete"; variant: "primary"; accentColor: DesktopTheme.danger }
            CommandButton { text: "Disabled"; variant: "primary"; enabled: false }
            CommandButton { text: "Compact"; compact: true }
            CompactComboBox { model: ["Personal workspace", "Team workspace"] }
            CompactTextField { placeholderText: "Name"; implicitWidth: 160 }
        }

        RowLayout {
            spacing: 24
            ToggleSwitch { text: "Keep me signed in"; supportingText: "Stay signed in on this device"; checked: true }
            ToggleSwitch { text: "Require the same region" }
            ToggleSwitch { text: "Disabled"; enabled: false; checked: true }

            TextField {
                id: passwordField
                property bool shown: false
                implicitWidth: 220
                height: 42
                rightPadding: 48
                text: "secret"
                echoMode: shown ? TextInput.Normal : TextInput.Password
                PasswordVisibilityButton {
                    targetField: passwordField
                    passwordVisible: passwordField.shown
                    anchors.right: parent.right
                    anchors.rightMargin: 4
                    anchors.verticalCenter: parent.verticalCenter
                    onVisibilityRequested: (visible) => passwordField.shown = visible
                }
            }
        }

        Flow {
            Layout.fillWidth: true
            spacing: 12
            Repeater {
                model: stage.iconNames
                Rectangle {
                    required property string modelData
                    width: 34
                    height: 34
                    radius: 8
                    color: modelData.indexOf("-selected") >= 0 ? DesktopTheme.accent : DesktopTheme.surface
                    border.color: DesktopTheme.line
                    Image {
                        anchors.centerIn: parent
                        width: 20
                        height: 20
                        sourceSize: Qt.size(40, 40)
                        source: DesktopTheme.iconSource("qrc:/qml/assets/" + parent.modelData)
                    }
                }
            }
            Image {
                width: 34
                height: 34
                source: "qrc:/qml/assets/zorvanta-logo.png"
            }
        }

        WorkspaceView {
            Layout.fillWidth: true
            mark: "ZV"
            eyebrow: "Zorvan Transfer"
            stateLabel: "Signed in"
            title: "Send files to anyone"
            body: "Pick files or a folder, choose how long the link lives and share it."
            stateDetail: "Connected to Zorvanta Agent"
            primaryText: "Choose files"
            secondaryText: "Choose folder"
            secondaryVisible: true
            tile1Mark: "A"; tile1Title: "Active Transfers"; tile1Value: "2"; tile1Detail: "Running independently"
            tile2Mark: "Q"; tile2Title: "Queued"; tile2Value: "0"; tile2Detail: "Nothing waiting"; tile2Muted: true
            tile3Mark: "T"; tile3Title: "Teams"; tile3Value: "3"; tile3Detail: "Workspaces you belong to"
            tile4Mark: "V"; tile4Title: "Vault"; tile4Value: "Locked"; tile4Detail: "Unlock to browse"
        }
    }

    ConfirmActionDialog {
        id: confirmation
        parent: Overlay.overlay
        x: Math.round((stage.width - width) / 2)
        y: 880
        width: 520
        titleText: "Cancel this transfer?"
        messageText: "The recipient will no longer be able to download the files."
        confirmText: "Cancel transfer"
        cancelText: "Keep"
        destructive: true
    }

    TestCase {
        name: "Gallery"
        when: windowShown

        function test_grab_both_themes() {
            verify(galleryDirectory.length > 0, "ZV_QML_GALLERY_DIR names the output folder")
            confirmation.open()
            tryCompare(confirmation, "opened", true)
            for (const mode of ["light", "dark"]) {
                DesktopTheme.themeChoice = mode
                waitForRendering(stage)
                const image = grabImage(stage)
                image.save(galleryDirectory + "/controls-" + mode + ".png")  // throws when it cannot write
            }
        }
    }
}
