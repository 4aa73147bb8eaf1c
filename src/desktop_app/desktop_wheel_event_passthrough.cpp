#include "desktop_app/desktop_wheel_event_passthrough.h"

#include <QEvent>

DesktopWheelEventPassthrough::DesktopWheelEventPassthrough(QObject* parent) : QObject(parent) {}

// A target drops the filters of destroyed objects itself, so nothing is removed here.
DesktopWheelEventPassthrough::~DesktopWheelEventPassthrough() = default;

QObject* DesktopWheelEventPassthrough::target() const {
    return target_.data();
}

void DesktopWheelEventPassthrough::setTarget(QObject* target) {
    QObject* current = target_.data();
    if (current == target) {
        return;
    }
    if (current) {
        current->removeEventFilter(this);
    }
    target_ = target;
    if (target) {
        target->installEventFilter(this);
    }
}

bool DesktopWheelEventPassthrough::eventFilter(QObject* /*watched*/, QEvent* event) {
    if (event->type() == QEvent::Wheel) {
        // Left unaccepted, so Qt Quick goes on to deliver the wheel to the items underneath.
        event->setAccepted(false);
        return true;
    }
    return false;
}
