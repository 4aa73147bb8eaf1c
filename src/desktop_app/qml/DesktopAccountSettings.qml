import QtQuick
import QtQuick.Layouts
import Zorvanta.Account

// Stand-in until the account page lands; it already imports the account module it builds on.
ColumnLayout {
    id: root
    objectName: "desktopAccountSettings"
}
