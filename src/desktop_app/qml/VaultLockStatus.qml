import QtQuick
import QtQuick.Controls

// Stand-in until the Vault screens land: the surface the window relies on.
Control {
    id: control

    required property bool unlocked
}
