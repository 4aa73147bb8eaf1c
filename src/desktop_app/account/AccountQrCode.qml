import QtQuick
import "AccountQr.js" as AccountQr

// Stand-in until the account screens land.
Item {
    id: root
}
