import QtQuick
import QtQuick.Layouts

// Stand-in until the cloud transfer screen lands.
ColumnLayout {
    id: root
}
