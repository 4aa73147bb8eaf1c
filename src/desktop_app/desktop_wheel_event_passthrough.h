#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

// Keeps wheel events away from one item so that they reach the items beneath it, as they would for
// an item that ignores wheels (the inner list of a Flickable must not start its own gesture).
// Lives on the GUI thread.
class DesktopWheelEventPassthrough : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* target READ target WRITE setTarget)

public:
    explicit DesktopWheelEventPassthrough(QObject* parent = nullptr);
    ~DesktopWheelEventPassthrough() override;

    QObject* target() const;
    void setTarget(QObject* target);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QObject> target_;
};
