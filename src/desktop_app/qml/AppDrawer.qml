import QtQuick

// Stand-in: the navigation drawer is built with the main window.
Item {
    id: root
}
