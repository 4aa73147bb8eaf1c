import QtQuick
import QtQuick.Controls

// Stand-in: the window shell is built with its own screens.
ApplicationWindow {
    id: window
    visible: false
}
