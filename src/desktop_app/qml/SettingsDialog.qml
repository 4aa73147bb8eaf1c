import QtQuick
import QtQuick.Controls

// Stand-in until the settings dialog lands: the surface the window relies on.
Dialog {
    id: dialog

    required property var controller
}
