import QtQuick
import QtQuick.Controls

// Stand-in: the navigation item is built with the navigation drawer.
Button {
    id: control
}
