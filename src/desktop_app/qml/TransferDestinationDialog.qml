import QtQuick
import QtQuick.Controls

// Stand-in until the transfer destination dialog lands.
Dialog {
    id: dialog
}
