#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include "desktop_app/desktop_color_scheme_source.h"

namespace {

using zorvan::desktop::DesktopColorSchemeSource;

template <typename Predicate>
bool wait_for(Predicate predicate, int timeout_ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeout_ms) {
        if (predicate()) {
            return true;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return predicate();
}

// Answers the portal's Settings.Read as xdg-desktop-portal does: a variant holding a variant.
class PortalSettingsStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    explicit PortalSettingsStandIn(QDBusConnection bus, uint scheme) : bus_(std::move(bus)), scheme_(scheme) {}

    int read_calls = 0;

    void change_scheme(uint scheme) {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                         "org.freedesktop.portal.Settings", "SettingChanged");
        signal << QString("org.freedesktop.appearance") << QString("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
        bus_.send(signal);
    }

public slots:
    QDBusVariant Read(const QString& name_space, const QString& key) {
        ++read_calls;
        if (name_space != "org.freedesktop.appearance" || key != "color-scheme") {
            return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(0u))));
        }
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme_))));
    }

private:
    QDBusConnection bus_;
    uint scheme_;
};

class PrivateBus {
public:
    ~PrivateBus() {
        for (const QString& name : names_) {
            QDBusConnection::disconnectFromBus(name);
        }
        if (daemon_.state() != QProcess::NotRunning) {
            daemon_.terminate();
            daemon_.waitForFinished(5000);
        }
    }

    bool start() {
        const QString program = QStandardPaths::findExecutable("dbus-daemon");
        if (program.isEmpty()) {
            return false;
        }
        daemon_.start(program, {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        if (!daemon_.waitForStarted() || !wait_for([&] { return daemon_.canReadLine(); })) {
            return false;
        }
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        return true;
    }

    QDBusConnection connect(const QString& name) {
        names_ << name;
        return QDBusConnection::connectToBus(address_, name);
    }

private:
    QProcess daemon_;
    QString address_;
    QStringList names_;
};

int count_changes(DesktopColorSchemeSource& source, int& changes) {
    QObject::connect(&source, &DesktopColorSchemeSource::colorSchemeChanged, [&changes] { ++changes; });
    return changes;
}

TEST(DesktopColorSchemeSource, KeepsOnlyKnownSchemesAndSignalsChanges) {
    DesktopColorSchemeSource source;
    int changes = 0;
    count_changes(source, changes);
    EXPECT_EQ(source.colorScheme(), DesktopColorSchemeSource::kNoScheme);
    source.setColorScheme(DesktopColorSchemeSource::kDarkScheme);
    source.setColorScheme(DesktopColorSchemeSource::kDarkScheme);
    EXPECT_EQ(changes, 1);
    source.setColorScheme(7);
    EXPECT_EQ(source.colorScheme(), DesktopColorSchemeSource::kNoScheme);
    EXPECT_EQ(changes, 2);
}

TEST(DesktopColorSchemeSource, MapsPortalValues) {
    struct Case {
        const char* name;
        QVariant value;
        int scheme;
    };
    const QVariant nested_dark = QVariant::fromValue(QDBusVariant(QVariant::fromValue(1u)));
    const std::vector<Case> cases = {
        {"prefer dark", QVariant::fromValue(1u), DesktopColorSchemeSource::kDarkScheme},
        {"prefer light", QVariant::fromValue(2u), DesktopColorSchemeSource::kLightScheme},
        {"no preference", QVariant::fromValue(0u), DesktopColorSchemeSource::kNoScheme},
        {"unknown number", QVariant::fromValue(3u), DesktopColorSchemeSource::kNoScheme},
        {"not a number", QVariant(QString("dark")), DesktopColorSchemeSource::kNoScheme},
        {"wrapped twice", QVariant::fromValue(QDBusVariant(nested_dark)), DesktopColorSchemeSource::kDarkScheme},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zorvan::desktop::color_scheme_from_portal_value(c.value), c.scheme);
    }
}

TEST(DesktopColorSchemeSource, ReadsThePortalOnceAndFollowsItsChanges) {
    PrivateBus bus;
    if (!bus.start()) {
        GTEST_SKIP() << "dbus-daemon is not available";
    }
    QDBusConnection portal_bus = bus.connect("colour-scheme-portal");
    PortalSettingsStandIn portal(portal_bus, 1);
    ASSERT_TRUE(portal_bus.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portal_bus.registerService("org.freedesktop.portal.Desktop"));

    DesktopColorSchemeSource source;
    zorvan::desktop::follow_portal_color_scheme(source, bus.connect("colour-scheme-app"));
    ASSERT_TRUE(wait_for([&] { return source.colorScheme() == DesktopColorSchemeSource::kDarkScheme; }));
    EXPECT_EQ(portal.read_calls, 1);

    portal.change_scheme(2);
    ASSERT_TRUE(wait_for([&] { return source.colorScheme() == DesktopColorSchemeSource::kLightScheme; }));
    portal.change_scheme(0);
    ASSERT_TRUE(wait_for([&] { return source.colorScheme() == DesktopColorSchemeSource::kNoScheme; }));
    EXPECT_EQ(portal.read_calls, 1);
}

TEST(DesktopColorSchemeSource, WithoutAPortalKeepsNoScheme) {
    PrivateBus bus;
    if (!bus.start()) {
        GTEST_SKIP() << "dbus-daemon is not available";
    }
    DesktopColorSchemeSource source;
    int changes = 0;
    count_changes(source, changes);
    zorvan::desktop::follow_portal_color_scheme(source, bus.connect("colour-scheme-alone"));
    // The failed read comes back as an error reply; wait until the call is over.
    wait_for([] { return false; }, 300);
    EXPECT_EQ(source.colorScheme(), DesktopColorSchemeSource::kNoScheme);
    EXPECT_EQ(changes, 0);

    DesktopColorSchemeSource unconnected;
    zorvan::desktop::follow_portal_color_scheme(unconnected, QDBusConnection("no-such-connection"));
    EXPECT_EQ(unconnected.colorScheme(), DesktopColorSchemeSource::kNoScheme);
}

}  // namespace

#include "desktop_color_scheme_source_test.moc"
