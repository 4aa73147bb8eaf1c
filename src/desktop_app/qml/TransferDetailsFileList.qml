import QtQuick

// Stand-in until the transfer details list lands.
Item {
    id: root
}
