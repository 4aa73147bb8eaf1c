import QtQuick
import QtQuick.Controls

// Stand-in until the settings screens land.
Slider {
    id: control
}
