#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <memory>

#include "desktop_app/desktop_wheel_event_passthrough.h"

namespace {

// Records which events reach it.
class EventTarget : public QObject {
public:
    QList<QEvent::Type> received;

    bool event(QEvent* event) override {
        received << event->type();
        return QObject::event(event);
    }
};

QWheelEvent wheel() {
    return QWheelEvent(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                       Qt::NoScrollPhase, false);
}

TEST(DesktopWheelEventPassthrough, StopsWheelsAtTheTargetUnacceptedAndPassesEverythingElse) {
    EventTarget target;
    DesktopWheelEventPassthrough passthrough;
    passthrough.setTarget(&target);
    EXPECT_EQ(passthrough.target(), &target);

    QWheelEvent wheel_event = wheel();
    wheel_event.setAccepted(true);
    QCoreApplication::sendEvent(&target, &wheel_event);
    EXPECT_FALSE(wheel_event.isAccepted());
    EXPECT_FALSE(target.received.contains(QEvent::Wheel));

    struct Case {
        const char* name;
        std::unique_ptr<QEvent> event;
    };
    std::vector<Case> cases;
    cases.push_back({"mouse press", std::make_unique<QMouseEvent>(QEvent::MouseButtonPress, QPointF(1, 1),
                                                                  QPointF(1, 1), Qt::LeftButton, Qt::LeftButton,
                                                                  Qt::NoModifier)});
    cases.push_back({"key press", std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier)});
    cases.push_back({"user event", std::make_unique<QEvent>(QEvent::User)});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QEvent::Type type = c.event->type();
        QCoreApplication::sendEvent(&target, c.event.get());
        EXPECT_TRUE(target.received.contains(type));
    }
}

TEST(DesktopWheelEventPassthrough, MovesItsFilterWithTheTargetAndForgetsADestroyedOne) {
    DesktopWheelEventPassthrough passthrough;
    EXPECT_EQ(passthrough.target(), nullptr);
    EventTarget first;
    passthrough.setTarget(&first);
    passthrough.setTarget(&first);  // same object: still one filter, still filtering
    {
        QWheelEvent event = wheel();
        QCoreApplication::sendEvent(&first, &event);
        EXPECT_FALSE(first.received.contains(QEvent::Wheel));
    }

    auto second = std::make_unique<EventTarget>();
    passthrough.setTarget(second.get());
    {
        QWheelEvent event = wheel();
        QCoreApplication::sendEvent(&first, &event);
        EXPECT_TRUE(first.received.contains(QEvent::Wheel));  // the old target is left alone
    }
    second.reset();
    EXPECT_EQ(passthrough.target(), nullptr);
    passthrough.setTarget(nullptr);
    EXPECT_EQ(passthrough.target(), nullptr);
}

TEST(DesktopWheelEventPassthrough, TargetOutlivingThePassthroughGetsWheelsAgain) {
    EventTarget target;
    {
        DesktopWheelEventPassthrough passthrough;
        passthrough.setTarget(&target);
    }
    QWheelEvent event = wheel();
    QCoreApplication::sendEvent(&target, &event);
    EXPECT_TRUE(target.received.contains(QEvent::Wheel));
}

}  // namespace
