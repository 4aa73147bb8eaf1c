import QtQuick
import QtQuick.Layouts

// Stand-in until the account screens land.
ColumnLayout {
    id: root
    spacing: 16
}
