import QtQuick
import QtQuick.Controls

// Stand-in until the transfer edit dialog lands.
Dialog {
    id: dialog
}
