import QtQuick
import QtQuick.Layouts

// Stand-in until the transfer performance settings land.
ColumnLayout {
    id: root

    property var controller: null
}
