#pragma once

#include <QObject>

class QDBusConnection;

namespace zorvan::desktop {

// The platform's colour scheme for the theme where Qt has none to offer (Qt.styleHints.colorScheme
// arrives with Qt 6.5). Start-up sets it on the root context as "desktopColorScheme"; the theme
// reads `colorScheme`. Lives on the GUI thread.
class DesktopColorSchemeSource : public QObject {
    Q_OBJECT
    Q_PROPERTY(int colorScheme READ colorScheme WRITE setColorScheme NOTIFY colorSchemeChanged)

public:
    // The numbers of Qt 6.5's Qt::ColorScheme, so the theme compares both alike.
    enum Scheme { kNoScheme = 0, kLightScheme = 1, kDarkScheme = 2 };

    explicit DesktopColorSchemeSource(QObject* parent = nullptr);

    int colorScheme() const;
    void setColorScheme(int scheme);

signals:
    void colorSchemeChanged();

private:
    int scheme_ = kNoScheme;
};

// Reads the desktop portal's "org.freedesktop.appearance" "color-scheme" on `bus` once, without
// blocking, and follows its change signal. Without a bus or portal the source keeps no scheme.
void follow_portal_color_scheme(DesktopColorSchemeSource& source, const QDBusConnection& bus);

// The source's scheme for a portal value: 1 prefers dark, 2 prefers light, anything else none.
int color_scheme_from_portal_value(const QVariant& value);

}  // namespace zorvan::desktop
