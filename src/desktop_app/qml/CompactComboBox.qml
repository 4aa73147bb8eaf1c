import QtQuick
import QtQuick.Controls

// A 32 px drop-down list; its rows exist only while the list is open.
ComboBox {
    id: control

    // Declared for screens that pass their accent; the box itself does not use it.
    property color accentColor: DesktopTheme.accent

    hoverEnabled: true
    implicitWidth: 170
    implicitHeight: 32
    leftPadding: 10
    rightPadding: 30
    font.pixelSize: 13

    contentItem: Text {
        text: control.displayText
        font: control.font
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        color: control.enabled ? DesktopTheme.ink : DesktopTheme.disabledInk
    }

    indicator: Image {
        objectName: "compactComboBoxChevron"
        width: 12
        height: 12
        x: control.width - width - 10
        y: Math.round((control.height - height) / 2)
        source: DesktopTheme.iconSource("qrc:/qml/assets/chevron-down.svg")
        sourceSize.width: 12
        sourceSize.height: 12
        opacity: control.enabled ? 1 : 0.45
        rotation: control.popup.visible ? 180 : 0
    }

    background: Rectangle {
        radius: 6
        color: DesktopTheme.inset
        border.width: 1
        border.color: control.activeFocus ? DesktopTheme.focus : DesktopTheme.control
    }

    delegate: ItemDelegate {
        required property int index

        width: control.popup.width
        implicitHeight: 32
        highlighted: control.highlightedIndex === index
        contentItem: Text {
            text: control.textAt(index)
            font: control.font
            color: DesktopTheme.ink
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 4
            color: parent.highlighted ? DesktopTheme.hover : "transparent"
        }
    }

    popup: Popup {
        x: 0
        y: control.height + 4
        width: Math.max(control.width, 240)
        padding: 4
        implicitHeight: Math.min(contentItem.implicitHeight + 8, 280)

        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: control.popup.visible ? control.delegateModel : null
            currentIndex: control.highlightedIndex
            ScrollIndicator.vertical: ScrollIndicator {}
        }

        background: Rectangle {
            color: DesktopTheme.raised
            radius: 6
            border.width: 1
            border.color: DesktopTheme.line
        }
    }
}
