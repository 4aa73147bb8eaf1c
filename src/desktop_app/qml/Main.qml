import QtQuick
import QtQuick.Controls

// Stand-in: the window shell is built with its own screens; until then the empty window shows.
ApplicationWindow {
    id: window
    width: 960
    height: 640
    visible: true
}
