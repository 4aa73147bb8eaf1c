#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>

#include "desktop_app/desktop_color_scheme_source.h"

namespace zorvan::desktop {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kColorSchemeKey = QStringLiteral("color-scheme");

// Follows the portal's SettingChanged signal for the colour scheme.
class PortalColorSchemeWatch : public QObject {
    Q_OBJECT

public:
    explicit PortalColorSchemeWatch(DesktopColorSchemeSource& source) : QObject(&source), source_(source) {}

public slots:
    void settingChanged(const QString& name_space, const QString& key, const QDBusVariant& value) {
        if (name_space == kAppearanceNamespace && key == kColorSchemeKey) {
            source_.setColorScheme(color_scheme_from_portal_value(value.variant()));
        }
    }

private:
    DesktopColorSchemeSource& source_;
};

}  // namespace

int color_scheme_from_portal_value(const QVariant& value) {
    QVariant inner = value;
    // Read answers a variant holding a variant; the change signal carries one level.
    while (inner.userType() == qMetaTypeId<QDBusVariant>()) {
        inner = inner.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const uint number = inner.toUInt(&ok);
    if (!ok) {
        return DesktopColorSchemeSource::kNoScheme;
    }
    switch (number) {
    case 1:
        return DesktopColorSchemeSource::kDarkScheme;
    case 2:
        return DesktopColorSchemeSource::kLightScheme;
    default:
        return DesktopColorSchemeSource::kNoScheme;
    }
}

void follow_portal_color_scheme(DesktopColorSchemeSource& source, const QDBusConnection& bus) {
    if (!bus.isConnected()) {
        return;
    }
    QDBusConnection connection = bus;
    // The slot's signature is matched through the meta-type system, which must know the type first.
    qRegisterMetaType<QDBusVariant>();
    auto* watch = new PortalColorSchemeWatch(source);
    connection.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), watch,
                       SLOT(settingChanged(QString, QString, QDBusVariant)));

    QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface,
                                                       QStringLiteral("Read"));
    read << kAppearanceNamespace << kColorSchemeKey;
    auto* pending = new QDBusPendingCallWatcher(connection.asyncCall(read), watch);
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, watch, [&source](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (reply.isError()) {
            return;  // no portal, or it does not know the setting: no scheme
        }
        source.setColorScheme(color_scheme_from_portal_value(reply.value().variant()));
    });
}

}  // namespace zorvan::desktop

#include "desktop_color_scheme_source_linux.moc"
